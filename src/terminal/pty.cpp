#include "terminal/pty.h"

#include <errno.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include "core/error.h"
#include "core/files.h"

namespace orvex::terminal {

namespace {


winsize to_winsize(PtySize size) {
  winsize w{};
  w.ws_row = size.rows;
  w.ws_col = size.cols;
  w.ws_xpixel = size.pixel_width;
  w.ws_ypixel = size.pixel_height;
  return w;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#else
  return -1;
#endif
}

std::vector<std::string> environment_lines(const PtyCommand& command) {
  std::map<std::string, std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  for (const auto& [name, value] : command.env) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  std::vector<std::string> lines;
  lines.reserve(env.size());
  for (const auto& [name, value] : env) lines.push_back(name + "=" + value);
  return lines;
}

// What the child reports through the error pipe when it cannot start the program.
struct StartFailure {
  int stage;  // 1: working folder, 2: exec
  int error;
};

}  // namespace

PtyProcess::PtyProcess(pid_t pid) : pid_(pid), exit_fd_(open_pidfd(pid)) {}

PtyProcess::~PtyProcess() {
  try {
    kill();
    wait();
  } catch (...) {
    // Nothing more can be done for a process that cannot be signalled or waited for.
  }
}

void PtyProcess::kill() {
  std::lock_guard lock(mutex_);
  if (reaped_) return;
  if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) throw Error("kill: " + errno_text(errno));
}

std::uint32_t PtyProcess::wait() {
  // Wait for the end without reaping, so that kill() may still run meanwhile without the id
  // being reused under it; then reap under the lock.
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (reaped_) return code_;
    }
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0) break;
    if (errno == EINTR) continue;
    int err = errno;
    std::lock_guard lock(mutex_);
    if (reaped_) return code_;
    throw Error("wait: " + errno_text(err));
  }
  std::lock_guard lock(mutex_);
  if (reaped_) return code_;
  int status = 0;
  pid_t done;
  do {
    done = ::waitpid(pid_, &status, 0);
  } while (done < 0 && errno == EINTR);
  if (done < 0) throw Error("wait: " + errno_text(errno));
  reaped_ = true;
  if (WIFEXITED(status)) {
    code_ = static_cast<std::uint32_t>(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    code_ = 128u + static_cast<std::uint32_t>(WTERMSIG(status));
  }
  return code_;
}

PtySpawn start_in_pty(const PtyCommand& command, PtySize size) {
  // Everything the child needs is prepared here: after fork it may only make system calls.
  const std::string program = command.program.string();
  const std::string cwd = command.cwd.string();
  std::vector<std::string> env_lines = environment_lines(command);
  std::vector<char*> envp;
  envp.reserve(env_lines.size() + 1);
  for (std::string& line : env_lines) envp.push_back(line.data());
  envp.push_back(nullptr);
  std::string arg0 = program;
  char* argv[] = {arg0.data(), nullptr};
  winsize window = to_winsize(size);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigset_t no_signals;
  sigemptyset(&no_signals);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw Error("forkpty: " + errno_text(errno));
  UniqueFd report_read(report[0]);
  UniqueFd report_write(report[1]);

  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &window);
  if (pid < 0) throw Error("forkpty: " + errno_text(errno));
  if (pid == 0) {
    // The child: signals as a fresh program expects them (the application ignores SIGPIPE, and
    // ignored signals would survive exec), every other descriptor closed at exec.
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &default_action, nullptr);
    ::sigprocmask(SIG_SETMASK, &no_signals, nullptr);
    ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
    StartFailure failure{1, 0};
    if (::chdir(cwd.c_str()) == 0) {
      ::execve(program.c_str(), argv, envp.data());
      failure.stage = 2;
    }
    failure.error = errno;
    ssize_t ignored = ::write(report[1], &failure, sizeof failure);
    (void)ignored;
    ::_exit(127);
  }

  UniqueFd master_fd(master);
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  auto process = std::make_unique<PtyProcess>(pid);
  report_write.reset();

  // The pipe closes at exec; anything read before that is the child's report of a failure.
  StartFailure failure{};
  ssize_t got;
  do {
    got = ::read(report_read.get(), &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof failure)) {
    process->wait();
    Error cause = failure.stage == 1 ? Error("working folder " + cwd + ": " + errno_text(failure.error))
                                     : Error("exec " + program + ": " + errno_text(failure.error));
    throw Error("failed to start shell").caused_by(cause);
  }
  return PtySpawn{std::move(master_fd), std::move(process)};
}

void resize_pty(int master, PtySize size) {
  winsize window = to_winsize(size);
  if (::ioctl(master, TIOCSWINSZ, &window) != 0) throw Error("resize: " + errno_text(errno));
}

}  // namespace orvex::terminal
