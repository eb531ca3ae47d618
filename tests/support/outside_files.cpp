#include "support/outside_files.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <system_error>

namespace orvex::test {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// The process's address space now, in bytes (the first field of /proc/self/statm, in pages).
std::uint64_t address_space_bytes() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  unsigned long long pages = 0;
  if (statm != nullptr) {
    if (std::fscanf(statm, "%llu", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

const std::vector<Planted>& planted_kinds() {
  static const std::vector<Planted> kinds = {Planted::fifo, Planted::link_to_dev_zero, Planted::folder,
                                             Planted::oversized};
  return kinds;
}

std::string planted_name(Planted kind) {
  switch (kind) {
    case Planted::fifo: return "a FIFO";
    case Planted::link_to_dev_zero: return "a link to /dev/zero";
    case Planted::folder: return "a folder";
    case Planted::oversized: return "an oversized file";
  }
  return "?";
}

std::string planted_refusal(Planted kind, std::uint64_t bound) {
  switch (kind) {
    case Planted::fifo: return "not a regular file (a FIFO)";
    case Planted::link_to_dev_zero: return "not a regular file (a device)";
    case Planted::folder: return "not a regular file (a folder)";
    case Planted::oversized: return "larger than " + std::to_string(bound) + " bytes";
  }
  return "?";
}

void plant(const fs::path& path, Planted kind, std::uint64_t oversized_bytes) {
  fs::create_directories(path.parent_path());
  std::error_code ec;
  fs::remove_all(path, ec);
  switch (kind) {
    case Planted::fifo:
      if (::mkfifo(path.c_str(), 0600) != 0) fail("mkfifo " + path.string());
      return;
    case Planted::link_to_dev_zero: fs::create_symlink("/dev/zero", path); return;
    case Planted::folder: fs::create_directory(path); return;
    case Planted::oversized: {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) fail("create " + path.string());
      // Leading text a reader might take for the start of a real file; the rest is a hole.
      write_all(fd, "{\"x\":\"");
      const int truncated = ::ftruncate(fd, static_cast<off_t>(oversized_bytes));
      ::close(fd);
      if (truncated != 0) fail("extend " + path.string());
      return;
    }
  }
}

std::string run_in_child(const std::function<std::string()>& body, std::chrono::seconds deadline) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) fail("pipe");
  const std::uint64_t limit = address_space_bytes() + (1ull << 30);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    ::close(report[0]);
    const struct rlimit cap {limit, limit};
    ::setrlimit(RLIMIT_AS, &cap);
    std::string outcome;
    try {
      outcome = body();
    } catch (const std::exception& e) {
      outcome = std::string("threw: ") + e.what();
    } catch (...) {
      outcome = "threw something that is not an exception";
    }
    write_all(report[1], outcome);
    ::_exit(0);
  }
  ::close(report[1]);
  // Waits for the child's end through its pid descriptor, up to the deadline.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  bool finished = false;
  if (pidfd >= 0) {
    struct pollfd wait_for {pidfd, POLLIN, 0};
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      const int n = ::poll(&wait_for, 1, static_cast<int>(left.count()));
      if (n > 0) {
        finished = true;
        break;
      }
      if (n < 0 && errno != EINTR) break;
    }
    ::close(pidfd);
  }
  if (!finished) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::string outcome;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(report[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    outcome.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(report[0]);
  if (!finished) return "did not finish within " + std::to_string(deadline.count()) + " s";
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "the child ended abnormally (status " + std::to_string(status) + "): " + outcome;
  }
  return outcome;
}

}  // namespace orvex::test
