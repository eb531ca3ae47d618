#include "core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/cancellation.h"
#include "core/error.h"
#include "core/files.h"
#include "core/stop_waker.h"

namespace orvex {

namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  return fd >= 0 ? fd : -1;
#else
  return -1;
#endif
}

/// waitpid(pid, WNOHANG) retried on EINTR: pid when reaped, 0 while running, -1 with errno.
pid_t reap_nohang(pid_t pid, int* status) {
  pid_t r;
  do {
    r = waitpid(pid, status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  return r;
}

/// Tells the watcher (below) that `pid` no longer needs ending with us.
void forget_watched(pid_t pid);

// ---- The background reaper -------------------------------------------------------------------

/// Waits for children whose handles went away. One thread, started on first use, sleeping in
/// poll() on the pidfds of its children (or checking every 50 ms where pidfds are missing).
class Reaper {
 public:
  static Reaper& instance() {
    static Reaper* reaper = new Reaper;  // never destroyed: children may outlive static teardown
    return *reaper;
  }

  /// Takes over `pid` and `pidfd` (which may be -1).
  void adopt(pid_t pid, int pidfd) {
    std::lock_guard lock(mutex_);
    children_.push_back({pid, pidfd});
    if (!started_) {
      started_ = true;
      std::thread([this] { loop(); }).detach();
    }
    if (wake_ >= 0) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = write(wake_, &one, sizeof one);
    }
  }

 private:
  struct Entry {
    pid_t pid;
    int pidfd;
  };

  Reaper() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  void loop() {
    pthread_setname_np(pthread_self(), "orvex-reaper");
    std::vector<pollfd> fds;
    for (;;) {
      bool timer = wake_ < 0;
      fds.clear();
      fds.push_back({wake_, POLLIN, 0});
      {
        std::lock_guard lock(mutex_);
        for (const auto& c : children_) {
          if (c.pidfd >= 0) {
            fds.push_back({c.pidfd, POLLIN, 0});
          } else {
            timer = true;
          }
        }
      }
      poll(fds.data(), fds.size(), timer ? 50 : -1);
      if (wake_ >= 0) {
        std::uint64_t count;
        [[maybe_unused]] auto n = read(wake_, &count, sizeof count);
      }
      std::vector<pid_t> reaped;
      {
        std::lock_guard lock(mutex_);
        std::erase_if(children_, [&](const Entry& c) {
          int status;
          pid_t r = reap_nohang(c.pid, &status);
          if (r == 0) return false;
          if (c.pidfd >= 0) close(c.pidfd);  // reaped, or no longer ours (ECHILD)
          reaped.push_back(c.pid);
          return true;
        });
      }
      for (pid_t pid : reaped) forget_watched(pid);
    }
  }

  std::mutex mutex_;
  std::vector<Entry> children_;
  int wake_;
  bool started_ = false;
};

// ---- The watcher that ends our children with us --------------------------------------------------

/// A process forked from this one on the first spawn that holds the other end of a socket. It
/// learns of every child we start (its group, or the process itself when it stays in ours) and
/// of every child we reap or give away; when the socket reads end-of-file, which happens however
/// this process ends (exit, crash or SIGKILL), it sends SIGTERM to what is left, then SIGKILL
/// after up to a second, and exits. The forked process runs only async-signal-safe calls: a
/// process with threads may be forked only so.
class ChildWatch {
 public:
  static ChildWatch& instance() {
    static ChildWatch* watch = new ChildWatch;  // never destroyed: the socket must close only at exit
    return *watch;
  }

  void watch(pid_t pid, bool group) { send(group ? kGroup : kProcess, pid); }
  void forget(pid_t pid) { send(kForget, pid); }

 private:
  static constexpr std::int32_t kGroup = 1, kProcess = 2, kForget = 3;
  static constexpr std::size_t kSlots = 8192;
  struct Slot {
    std::int32_t pid;
    std::int32_t group;
  };
  // Lives in this process's memory before the fork, so the watcher needs no allocation.
  static inline Slot slots_[kSlots] = {};

  void send(std::int32_t op, pid_t pid) {
    std::lock_guard lock(mutex_);
    if (op == kForget && socket_ < 0) return;
    if (socket_ < 0 && !start_locked()) return;
    const std::int32_t message[2] = {op, static_cast<std::int32_t>(pid)};
    // A watcher that is gone cannot be told; the children are then ended as they always were.
    if (::send(socket_, message, sizeof message, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof message) &&
        errno == EPIPE) {
      close(socket_);
      socket_ = -1;
      failed_ = true;
    }
  }

  bool start_locked() {
    if (failed_) return false;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      failed_ = true;
      return false;
    }
    const pid_t pid = _Fork();
    if (pid == 0) {
      close(pair[0]);
      watch_until_end(pair[1]);
    }
    close(pair[1]);
    if (pid < 0) {
      close(pair[0]);
      failed_ = true;
      return false;
    }
    socket_ = pair[0];
    Reaper::instance().adopt(pid, open_pidfd(pid));
    return true;
  }

  [[noreturn]] static void watch_until_end(int socket) {
    // Out of the application's process group and deaf to the terminal's signals, so that what
    // ends the application does not end its watcher first.
    setpgid(0, 0);
    signal(SIGINT, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    prctl(PR_SET_NAME, "orvex-watch", 0, 0, 0);
    if (socket != 3) {
      dup2(socket, 3);
      socket = 3;
    }
    const int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) {
      if (null >= 0 && null != fd) dup2(null, fd);
    }
    syscall(SYS_close_range, 4u, ~0u, 0u);

    std::size_t used = 0;
    char buffer[8 * 64];
    std::size_t held = 0;
    for (;;) {
      const ssize_t n = read(socket, buffer + held, sizeof buffer - held);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      held += static_cast<std::size_t>(n);
      std::size_t at = 0;
      for (; at + 8 <= held; at += 8) {
        std::int32_t message[2];
        std::memcpy(message, buffer + at, sizeof message);
        if (message[0] == kForget) {
          for (std::size_t i = 0; i < used; ++i) {
            if (slots_[i].pid == message[1]) slots_[i] = slots_[--used];
          }
        } else if (used < kSlots && message[1] > 1) {
          slots_[used++] = Slot{message[1], message[0] == kGroup ? 1 : 0};
        }
      }
      std::memmove(buffer, buffer + at, held - at);
      held -= at;
    }

    auto target = [](const Slot& slot) { return slot.group ? -slot.pid : slot.pid; };
    for (std::size_t i = 0; i < used; ++i) kill(target(slots_[i]), SIGTERM);
    for (int round = 0; round < 20; ++round) {
      bool alive = false;
      for (std::size_t i = 0; i < used && !alive; ++i) alive = kill(target(slots_[i]), 0) == 0;
      if (!alive) _exit(0);
      const timespec pause{0, 50'000'000};
      nanosleep(&pause, nullptr);
    }
    for (std::size_t i = 0; i < used; ++i) kill(target(slots_[i]), SIGKILL);
    _exit(0);
  }

  std::mutex mutex_;
  int socket_ = -1;
  bool failed_ = false;
};

void forget_watched(pid_t pid) { ChildWatch::instance().forget(pid); }

// ---- Suppressing SIGPIPE for one write ----------------------------------------------------------

/// Blocks SIGPIPE in this thread while alive and swallows one raised meanwhile, so that writing
/// to a closed pipe fails with EPIPE instead of ending the program.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &block, &old_);
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      sigset_t pipe_only;
      sigemptyset(&pipe_only);
      sigaddset(&pipe_only, SIGPIPE);
      timespec zero{0, 0};
      while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t old_;
  bool was_pending_ = false;
};

/// One write with SIGPIPE suppressed; returns write()'s result with errno kept.
ssize_t write_some(int fd, const char* data, std::size_t size) {
  ssize_t n;
  int err;
  {
    SigpipeGuard guard;
    do {
      n = write(fd, data, size);
    } while (n < 0 && errno == EINTR);
    err = errno;
  }
  errno = err;
  return n;
}

// ---- Building the child's setup -----------------------------------------------------------------

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

std::map<std::string, std::string> child_environment(const SpawnOptions& o, const std::string& program) {
  std::map<std::string, std::string> env;
  if (!o.env_cleared) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      auto eq = entry.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
  }
  for (const auto& [name, value] : o.env) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name)) {
      throw Error(fmt::format("spawn {}: invalid environment variable name `{}`", program, name));
    }
    if (value && has_nul(*value)) {
      throw Error(fmt::format("spawn {}: environment variable {} holds a NUL byte", program, name));
    }
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  return env;
}

/// The executable to start: `program` itself when it holds a "/", else the first executable
/// regular file of that name in the child's PATH (as execvp would, without its shell fallback).
std::string resolve_program(const std::string& program, const std::map<std::string, std::string>& env) {
  if (program.find('/') != std::string::npos) return program;
  auto it = env.find("PATH");
  std::string path = it != env.end() ? it->second : "/usr/local/bin:/usr/bin:/bin";
  int err = ENOENT;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
      err = EACCES;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  throw Error(fmt::format("spawn {}: {}", program, errno_text(err)));
}

/// Moves `fd` to a number of 3 or more (keeping close-on-exec), so that placing the three
/// standard streams can never overwrite a descriptor still to be placed.
UniqueFd above_stdio(UniqueFd fd) {
  if (fd.get() >= 3) return fd;
  int moved = fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) throw Error("dup: " + errno_text(errno));
  return UniqueFd(moved);
}

/// Opens the child's side of one standard stream; for a pipe, also returns the parent's end.
/// Returns an empty child side for inherit.
std::pair<UniqueFd, UniqueFd> open_stream(const Stdio& s, bool is_input, const std::string& program) {
  auto fail = [&](const std::string& what) { return Error(fmt::format("spawn {}: {}", program, what)); };
  auto open_path = [&](int flags, const std::filesystem::path& path) {
    int fd = open(path.c_str(), flags | O_CLOEXEC, 0666);
    if (fd < 0) throw fail(fmt::format("open {}: {}", path.string(), errno_text(errno)));
    return UniqueFd(fd);
  };
  UniqueFd child, parent;
  switch (s.kind()) {
    case Stdio::Kind::inherit:
      return {};
    case Stdio::Kind::null:
      child = open_path(O_RDWR, "/dev/null");
      break;
    case Stdio::Kind::read_file:
      child = open_path(O_RDONLY, s.path());
      break;
    case Stdio::Kind::write_file:
      child = open_path(O_WRONLY | O_CREAT | O_TRUNC, s.path());
      break;
    case Stdio::Kind::append_file:
      child = open_path(O_WRONLY | O_CREAT | O_APPEND, s.path());
      break;
    case Stdio::Kind::fd: {
      int fd = fcntl(s.borrowed_fd(), F_DUPFD_CLOEXEC, 3);
      if (fd < 0) throw fail(fmt::format("duplicate descriptor {}: {}", s.borrowed_fd(), errno_text(errno)));
      child = UniqueFd(fd);
      break;
    }
    case Stdio::Kind::pipe: {
      int ends[2];
      if (pipe2(ends, O_CLOEXEC) != 0) throw fail("pipe: " + errno_text(errno));
      UniqueFd read_end(ends[0]), write_end(ends[1]);
      child = is_input ? std::move(read_end) : std::move(write_end);
      parent = is_input ? std::move(write_end) : std::move(read_end);
      parent = above_stdio(std::move(parent));
      break;
    }
  }
  return {above_stdio(std::move(child)), std::move(parent)};
}

/// posix_spawn's attribute and file-action objects, destroyed together.
struct SpawnPlan {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnPlan() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnPlan() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnPlan(const SpawnPlan&) = delete;
  SpawnPlan& operator=(const SpawnPlan&) = delete;
};

void set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

// ---- UniqueFd, write_all ----------------------------------------------------------------------

void UniqueFd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) close(fd_);
  fd_ = fd;
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write_some(fd, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd one{fd, POLLOUT, 0};
      poll(&one, 1, -1);
      continue;
    }
    throw Error("write: " + errno_text(errno));
  }
}

// ---- SpawnOptions, ExitStatus -------------------------------------------------------------------

SpawnOptions& SpawnOptions::set_env(std::string name, std::string value) {
  env.emplace_back(std::move(name), std::move(value));
  return *this;
}

SpawnOptions& SpawnOptions::unset_env(std::string name) {
  env.emplace_back(std::move(name), std::nullopt);
  return *this;
}

SpawnOptions& SpawnOptions::clear_env() {
  env_cleared = true;
  env.clear();
  return *this;
}

SpawnOptions& SpawnOptions::keep_env(std::string name) {
  const char* value = std::getenv(name.c_str());
  env.emplace_back(std::move(name), value ? std::optional<std::string>(value) : std::nullopt);
  return *this;
}

std::optional<int> ExitStatus::code() const {
  if (WIFEXITED(raw_)) return WEXITSTATUS(raw_);
  return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
  if (WIFSIGNALED(raw_)) return WTERMSIG(raw_);
  return std::nullopt;
}

bool ExitStatus::core_dumped() const { return WIFSIGNALED(raw_) && WCOREDUMP(raw_); }

std::string ExitStatus::to_string() const {
  if (auto c = code()) return fmt::format("exit status: {}", *c);
  if (auto s = signal()) {
    const char* name = sigabbrev_np(*s);
    std::string text = name ? fmt::format("signal: {} (SIG{})", *s, name) : fmt::format("signal: {}", *s);
    if (core_dumped()) text += " (core dumped)";
    return text;
  }
  return fmt::format("unrecognized wait status: {}", raw_);
}

// ---- Child --------------------------------------------------------------------------------------

struct Child::State {
  std::mutex mutex;
  pid_t pid = -1;
  int pidfd = -1;  // kept open until the handle goes away, so waiting threads never see it reused
  bool own_group = false;
  bool kill_on_drop = false;
  std::string program;
  std::optional<ExitStatus> status;

  /// Reaps the child when it has ended; call with `mutex` held.
  std::optional<ExitStatus> reap_locked() {
    if (status) return status;
    int raw = 0;
    pid_t r = reap_nohang(pid, &raw);
    if (r == pid) {
      status.emplace(raw);
      forget_watched(pid);
    } else if (r < 0) {
      throw Error(fmt::format("wait for {}: {}", program, errno_text(errno)));
    }
    return status;
  }
};

Child::Child(std::unique_ptr<State> state, UniqueFd in, UniqueFd out, UniqueFd err)
    : state_(std::move(state)), in_(std::move(in)), out_(std::move(out)), err_(std::move(err)) {}

Child::Child(Child&&) noexcept = default;

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    dispose(true);
    state_ = std::move(other.state_);
    in_ = std::move(other.in_);
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
  }
  return *this;
}

Child::~Child() { dispose(true); }

void Child::dispose(bool allow_kill) noexcept {
  in_.reset();
  out_.reset();
  err_.reset();
  if (!state_) return;
  std::unique_ptr<State> s = std::move(state_);
  std::lock_guard lock(s->mutex);
  if (!s->status) {
    if (allow_kill && s->kill_on_drop) {
      // The whole group: what the child started must not outlive it either.
      if (s->own_group) killpg(s->pid, SIGKILL);
      ::kill(s->pid, SIGKILL);
    }
    // A child given away on purpose is no longer ended with us.
    if (!allow_kill) forget_watched(s->pid);
    int raw;
    if (reap_nohang(s->pid, &raw) == 0) {
      Reaper::instance().adopt(s->pid, s->pidfd);
      s->pidfd = -1;
    } else {
      forget_watched(s->pid);
    }
  }
  if (s->pidfd >= 0) close(s->pidfd);
}

pid_t Child::pid() const { return state_->pid; }

std::optional<pid_t> Child::pgid() const {
  if (state_->own_group) return state_->pid;
  return std::nullopt;
}

const std::string& Child::program() const { return state_->program; }

std::optional<ExitStatus> Child::try_wait() {
  std::lock_guard lock(state_->mutex);
  return state_->reap_locked();
}

ExitStatus Child::wait() { return *wait_until(TimePoint::max()); }

std::optional<ExitStatus> Child::wait_until(TimePoint deadline, std::stop_token stop) {
  detail::StopWaker waker(stop);
  std::optional<TimePoint> limit;
  if (deadline != TimePoint::max()) limit = deadline;
  for (;;) {
    if (auto status = try_wait()) return status;
    if (waker.stopped() || (limit && Steady::now() >= *limit)) return std::nullopt;
    if (state_->pidfd >= 0) {
      pollfd fds[2] = {{state_->pidfd, POLLIN, 0}, waker.entry()};
      poll(fds, 2, detail::poll_timeout(limit, waker.needs_timer() ? 50 : -1));
    } else {
      // Without pidfds: check again every 10 ms.
      pollfd fds[1] = {waker.entry()};
      poll(fds, 1, detail::poll_timeout(limit, 10));
    }
  }
}

bool Child::signal(int sig) {
  std::lock_guard lock(state_->mutex);
  // The status check under the lock keeps us from signalling a pid reused after reaping.
  if (state_->status) return false;
  return ::kill(state_->pid, sig) == 0;
}

bool Child::signal_group(int sig) {
  if (!state_->own_group) return false;
  // A group id stays reserved while any member lives, so this cannot reach a stranger's group.
  return killpg(state_->pid, sig) == 0;
}

void Child::kill() { signal(SIGKILL); }

bool Child::group_alive() const { return state_->own_group && process_group_alive(state_->pid); }

ExitStatus Child::terminate(std::chrono::milliseconds grace, const Clock& clock) {
  signal_group(SIGTERM);
  signal(SIGTERM);
  // Short real-time slices, so that the child's end is seen at once and an injected clock's
  // deadline soon after it is reached.
  auto deadline = clock.steady_now() + grace;
  auto slice = [&] { return std::min<std::chrono::nanoseconds>(deadline - clock.steady_now(), 20ms); };
  bool leader_gone = false;
  while (!leader_gone && clock.steady_now() < deadline) {
    leader_gone = wait_until(std::chrono::steady_clock::now() + slice()).has_value();
  }
  while (leader_gone && group_alive() && clock.steady_now() < deadline) {
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(slice(), 5ms));
  }
  if (group_alive()) signal_group(SIGKILL);
  signal(SIGKILL);
  return wait();
}

pid_t Child::detach() {
  pid_t pid = state_->pid;
  dispose(false);
  return pid;
}

// ---- spawn ---------------------------------------------------------------------------------------

Child spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty()) throw Error("spawn: empty argument vector");
  const std::string& program = argv[0];
  auto fail = [&](int err) { return Error(fmt::format("spawn {}: {}", program, errno_text(err))); };
  for (const auto& arg : argv) {
    if (has_nul(arg)) throw Error(fmt::format("spawn {}: an argument holds a NUL byte", program));
  }

  std::map<std::string, std::string> env = child_environment(options, program);
  std::string path = resolve_program(program, env);
  if (options.cwd) {
    struct stat st;
    int err = stat(options.cwd->c_str(), &st) != 0 ? errno : (S_ISDIR(st.st_mode) ? 0 : ENOTDIR);
    if (err) throw Error(fmt::format("spawn {}: working folder {}: {}", program, options.cwd->string(), errno_text(err)));
  }

  auto [in_child, in_parent] = open_stream(options.std_in, true, program);
  auto [out_child, out_parent] = open_stream(options.std_out, false, program);
  auto [err_child, err_parent] = open_stream(options.std_err, false, program);

  SpawnPlan plan;
  const UniqueFd* sides[3] = {&in_child, &out_child, &err_child};
  for (int target = 0; target < 3; ++target) {
    if (*sides[target]) posix_spawn_file_actions_adddup2(&plan.actions, sides[target]->get(), target);
  }
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&plan.actions, options.cwd->c_str());
  // Whatever descriptors the rest of the program left open without close-on-exec, the child
  // gets only its three standard streams.
  posix_spawn_file_actions_addclosefrom_np(&plan.actions, 3);

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.group == ProcessGroup::own) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&plan.attr, 0);
  } else if (options.group == ProcessGroup::new_session) {
    flags |= POSIX_SPAWN_SETSID;
  }
  posix_spawnattr_setflags(&plan.attr, flags);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&plan.attr, &none);
  posix_spawnattr_setsigdefault(&plan.attr, &all);  // undo ignored signals such as SIGPIPE

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_lines;
  env_lines.reserve(env.size());
  for (const auto& [k, v] : env) env_lines.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& line : env_lines) envp.push_back(line.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &plan.actions, &plan.attr, args.data(), envp.data());
  if (rc != 0) throw fail(rc);

  ChildWatch::instance().watch(pid, options.group != ProcessGroup::inherit);
  auto state = std::make_unique<Child::State>();
  state->pid = pid;
  state->pidfd = open_pidfd(pid);
  state->own_group = options.group != ProcessGroup::inherit;
  state->kill_on_drop = options.kill_on_drop;
  state->program = program;
  return Child(std::move(state), std::move(in_parent), std::move(out_parent), std::move(err_parent));
}

// ---- Process groups -----------------------------------------------------------------------------

bool process_group_alive(pid_t pgid) { return pgid > 1 && killpg(pgid, 0) == 0; }

bool process_running(pid_t pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  // The state follows the command name's closing parenthesis: Z and X are a process that ended.
  std::optional<std::string> stat;
  try {
    stat = read_file_if_exists("/proc/" + std::to_string(pid) + "/stat");
  } catch (const Error&) {
    return true;
  }
  if (!stat) return false;
  const std::string& text = *stat;
  std::size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return true;
  char state = text[close + 2];
  return state != 'Z' && state != 'X';
}

std::optional<std::uint64_t> process_start_ticks(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::optional<std::string> stat;
  try {
    stat = read_file_if_exists("/proc/" + std::to_string(pid) + "/stat");
  } catch (const Error&) {
    return std::nullopt;
  }
  if (!stat) return std::nullopt;
  // Field 22; the text after the command name's closing parenthesis begins with field 3.
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::size_t at = close + 1;
  for (int field = 3; field <= 22; ++field) {
    at = stat->find_first_not_of(' ', at);
    if (at == std::string::npos) return std::nullopt;
    const std::size_t end = stat->find(' ', at);
    if (field == 22) {
      const std::string text = stat->substr(at, end == std::string::npos ? std::string::npos : end - at);
      char* rest = nullptr;
      errno = 0;
      const unsigned long long ticks = std::strtoull(text.c_str(), &rest, 10);
      if (errno != 0 || rest == text.c_str() || *rest != '\0') return std::nullopt;
      return ticks;
    }
    at = end;
  }
  return std::nullopt;
}

std::optional<ProcessRecord> record_of(Child& child) {
  if (child.try_wait()) return std::nullopt;
  std::optional<std::uint64_t> ticks = process_start_ticks(child.pid());
  if (!ticks) return std::nullopt;
  return ProcessRecord{child.pid(), child.pgid().has_value(), *ticks};
}

bool end_recorded_process(const ProcessRecord& record, std::chrono::milliseconds grace,
                          std::chrono::milliseconds kill_grace) {
  if (record.pid < 2 || record.pid == getpid()) return false;
  if (process_start_ticks(record.pid) != record.start_ticks || !process_running(record.pid)) return false;
  if (record.leads_group) {
    stop_process_group(record.pid, grace, kill_grace);
  } else {
    ::kill(record.pid, SIGTERM);
    const auto deadline = Steady::now() + grace;
    while (process_running(record.pid) && Steady::now() < deadline) std::this_thread::sleep_for(10ms);
    if (process_running(record.pid)) ::kill(record.pid, SIGKILL);
  }
  return true;
}

GroupStop stop_process_group(pid_t leader, std::chrono::milliseconds grace, std::chrono::milliseconds kill_grace,
                             const Clock& clock) {
  if (leader < 2 || leader == getpid() || leader == getpgrp()) return GroupStop::not_signalled;
  if (killpg(leader, SIGTERM) != 0) return GroupStop::not_signalled;
  ::kill(leader, SIGTERM);
  auto gone_within = [&](std::chrono::milliseconds wait) {
    const auto deadline = clock.steady_now() + wait;
    for (;;) {
      if (!process_running(leader) && !process_group_alive(leader)) return true;
      if (clock.steady_now() >= deadline) return false;
      std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(deadline - clock.steady_now(), 10ms));
    }
  };
  if (gone_within(grace)) return GroupStop::ended;
  killpg(leader, SIGKILL);
  ::kill(leader, SIGKILL);
  return gone_within(kill_grace) ? GroupStop::killed : GroupStop::survived;
}

std::vector<pid_t> terminate_process_groups(const std::vector<pid_t>& pgids, std::chrono::milliseconds grace,
                                            const Clock& clock) {
  std::vector<pid_t> groups;
  for (pid_t g : pgids) {
    if (g > 1 && g != getpgrp()) groups.push_back(g);
  }
  for (pid_t g : groups) killpg(g, SIGTERM);
  auto deadline = clock.steady_now() + grace;
  auto any_alive = [&] {
    for (pid_t g : groups) {
      if (process_group_alive(g)) return true;
    }
    return false;
  };
  while (clock.steady_now() < deadline && any_alive()) std::this_thread::sleep_for(5ms);
  std::vector<pid_t> killed;
  for (pid_t g : groups) {
    if (process_group_alive(g) && killpg(g, SIGKILL) == 0) killed.push_back(g);
  }
  return killed;
}

// ---- Work limits ----------------------------------------------------------------------------------

std::optional<std::chrono::nanoseconds> process_cpu_time(pid_t pid) {
  clockid_t clock;
  if (pid <= 0 || clock_getcpuclockid(pid, &clock) != 0) return std::nullopt;
  timespec used{};
  if (clock_gettime(clock, &used) != 0) return std::nullopt;
  return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
}

Overrun WorkWatch::check() const {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  // Compared in whole milliseconds, so that a bound of milliseconds::max() cannot overflow.
  if (std::optional<std::chrono::nanoseconds> used = process_cpu_time(pid_);
      used && duration_cast<milliseconds>(*used) >= limit_.cpu) {
    return Overrun::cpu;
  }
  if (duration_cast<milliseconds>(Steady::now() - started_) >= limit_.wall) return Overrun::wall;
  return Overrun::none;
}

// ---- run_to_completion --------------------------------------------------------------------------

namespace {

/// Reads what is available from `fd` into `sink` (up to `cap` bytes kept); closes `fd` at the
/// end of the stream.
void drain(UniqueFd& fd, std::string& sink, bool& truncated, std::size_t cap, const std::string& program) {
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      std::size_t room = cap - sink.size();
      std::size_t take = std::min(room, static_cast<std::size_t>(n));
      sink.append(buf, take);
      if (take < static_cast<std::size_t>(n)) truncated = true;
      continue;
    }
    if (n == 0) {
      fd.reset();
      return;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    throw Error(fmt::format("read output of {}: {}", program, errno_text(errno)));
  }
}

}  // namespace

RunOutput run_to_completion(const std::vector<std::string>& argv, const SpawnOptions& options,
                            std::optional<std::chrono::milliseconds> timeout, const RunOptions& run) {
  SpawnOptions o = options;
  o.std_out = Stdio::pipe();
  o.std_err = Stdio::pipe();
  if (run.input) o.std_in = Stdio::pipe();
  o.kill_on_drop = true;  // the caller never sees the handle; a failure here must not leave it
  Child child = spawn(argv, o);

  std::optional<Steady::time_point> deadline;
  if (timeout) deadline = Steady::now() + *timeout;
  // The CPU budget is looked at every 50 ms, so the waits below never sleep longer than that.
  std::optional<WorkWatch> watch;
  if (run.cpu_limit) watch.emplace(child.pid(), WorkLimit{*run.cpu_limit, std::chrono::milliseconds::max()});
  auto over_budget = [&] { return watch && watch->check() == Overrun::cpu; };
  auto give_up = [&](std::optional<bool> timed_out_on_cpu) -> Error {
    child.terminate(run.kill_grace);
    if (!timed_out_on_cpu) return Error::typed(Cancelled{}, fmt::format("{} cancelled", argv[0]));
    if (*timed_out_on_cpu) {
      return Error::typed(TimedOut{.cpu = true}, fmt::format("{} used {} ms of CPU time without finishing", argv[0],
                                                             run.cpu_limit->count()));
    }
    return Error::typed(TimedOut{}, fmt::format("{} timed out after {} ms", argv[0], timeout->count()));
  };

  RunOutput result;
  UniqueFd& in = child.std_in();
  UniqueFd& out = child.std_out();
  UniqueFd& err = child.std_err();
  std::string_view pending = run.input ? std::string_view(*run.input) : std::string_view();
  for (UniqueFd* fd : {&in, &out, &err}) {
    if (*fd) set_nonblocking(fd->get());
  }
  if (in && pending.empty()) in.reset();

  detail::StopWaker waker(run.stop);
  while (out || err || in) {
    if (waker.stopped()) throw give_up(std::nullopt);
    if (over_budget()) throw give_up(true);
    int wait_ms = detail::poll_timeout(deadline, waker.needs_timer() || watch ? 50 : -1);
    if (deadline && wait_ms == 0 && Steady::now() >= *deadline) throw give_up(false);
    pollfd fds[4] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}, {in.get(), POLLOUT, 0}, waker.entry()};
    int r = poll(fds, 4, wait_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw Error(fmt::format("poll output of {}: {}", argv[0], errno_text(errno)));
    }
    if (fds[0].revents) drain(out, result.out, result.out_truncated, run.output_cap, argv[0]);
    if (fds[1].revents) drain(err, result.err, result.err_truncated, run.output_cap, argv[0]);
    if (fds[2].revents) {
      ssize_t n = write_some(in.get(), pending.data(), pending.size());
      if (n >= 0) pending.remove_prefix(static_cast<std::size_t>(n));
      // A child that closed its input early simply does not get the rest (EPIPE).
      if (pending.empty() || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) in.reset();
    }
  }

  for (;;) {
    Steady::time_point until = deadline.value_or(Steady::time_point::max());
    if (watch) until = std::min(until, Steady::now() + 50ms);
    if (auto status = child.wait_until(until, run.stop)) {
      result.status = *status;
      return result;
    }
    if (run.stop.stop_requested()) throw give_up(std::nullopt);
    if (deadline && Steady::now() >= *deadline) throw give_up(false);
    if (over_budget()) throw give_up(true);
  }
}

}  // namespace orvex
