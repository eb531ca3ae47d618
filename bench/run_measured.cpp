// Runs one command pinned to one processor core, its standard output sent to a file, and prints
// on one line the processor time it used (user plus system, in seconds, to the microsecond), its
// peak resident memory in KiB and the wall time in seconds, from the kernel's account of the
// finished process (wait4). Linked statically and forking from a process of a few pages, so that
// neither figure carries a starter's cost; /usr/bin/time rounds the times to 10 ms.
//
//   orvex_run_measured CORE OUT COMMAND [ARG...]
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

double now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: orvex_run_measured CORE OUT COMMAND [ARG...]\n");
    return 2;
  }
  cpu_set_t cores;
  CPU_ZERO(&cores);
  CPU_SET(std::atoi(argv[1]), &cores);
  if (sched_setaffinity(0, sizeof cores, &cores) != 0) {
    std::perror("orvex_run_measured: sched_setaffinity");
    return 2;
  }
  const int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    std::perror("orvex_run_measured: open");
    return 2;
  }
  const double started = now();
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("orvex_run_measured: fork");
    return 2;
  }
  if (pid == 0) {
    dup2(out, 1);
    execvp(argv[3], argv + 3);
    std::perror("orvex_run_measured: exec");
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) < 0) {
    std::perror("orvex_run_measured: wait4");
    return 2;
  }
  const double wall = now() - started;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "orvex_run_measured: %s failed (status %d)\n", argv[3], status);
    return 1;
  }
  std::printf("%.6f %ld %.6f\n", seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_maxrss, wall);
  return 0;
}
