#include "core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/cancellation.h"
#include "core/child_setup.h"
#include "core/child_watch.h"
#include "core/error.h"
#include "core/files.h"
#include "core/ids.h"
#include "core/report.h"
#include "core/stop_waker.h"

namespace orvex {

namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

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
    const int error = errno;
    throw Error::typed(OsErrno{error}, "write: " + errno_text(error));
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
  if (!lost_ && WIFEXITED(raw_)) return WEXITSTATUS(raw_);
  return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
  if (!lost_ && WIFSIGNALED(raw_)) return WTERMSIG(raw_);
  return std::nullopt;
}

bool ExitStatus::core_dumped() const { return !lost_ && WIFSIGNALED(raw_) && WCOREDUMP(raw_); }

std::string ExitStatus::to_string() const {
  if (lost_) return "exit status lost: the process watcher ended before reporting it";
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
  // Started by the watcher, which is its parent: it keeps the child unreaped for us until the
  // handle goes away, and tells us its status.
  bool by_watcher = false;
  std::uint64_t watcher_generation = 0;
  std::string program;
  std::string mark;
  std::optional<ExitStatus> status;
  // The handle went away (a ChildGroup may still hold this state): the watcher may reap the
  // child whenever it ends, so its ids are no longer ours to signal unless the status was taken.
  bool released = false;
  // The group's members noted while the leader was ended but not yet reaped, when its status was
  // taken; what a group signal reaches after that.
  std::vector<detail::GroupMember> left;

  /// The live members of the group the child leads, noted while its id is still the group's (the
  /// child has ended and is not reaped).
  std::vector<detail::GroupMember> note_members() const {
    std::vector<detail::GroupMember> members;
    if (!own_group) return members;
    for (std::size_t room = 64;;) {
      members.resize(room);
      const std::size_t found = detail::note_group_members(pid, members.data(), members.size());
      if (found <= room) {
        members.resize(found);
        return members;
      }
      room = found + 64;
    }
  }

  /// The status once the child has ended (reaping it unless the watcher holds it); call with
  /// `mutex` held.
  std::optional<ExitStatus> reap_locked() {
    if (status) return status;
    if (by_watcher) {
      if (!detail::pidfd_ended(pidfd)) return std::nullopt;
      std::vector<detail::GroupMember> members = note_members();
      auto [state, raw] = detail::watcher_status(pid, watcher_generation);
      if (state == detail::WatchedEnd::running) {
        // Ended but not yet seen by the watcher; asked again shortly.
        std::this_thread::sleep_for(1ms);
        return std::nullopt;
      }
      if (state == detail::WatchedEnd::lost) {
        // The watcher was killed on its own before the child ended: the child went to another
        // parent, which took its status. It ended; how is not known.
        report(fmt::format("the exit status of {} (pid {}) is lost: the process watcher ended before it", program,
                           pid));
        status = ExitStatus::lost();
        return status;
      }
      status.emplace(raw);
      // Noted while the watcher still held the child unreaped only when it answered itself.
      if (state == detail::WatchedEnd::exited) left = std::move(members);
      return status;
    }
    siginfo_t info{};
    const bool ended = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
    if (ended && info.si_pid != pid) return std::nullopt;
    std::vector<detail::GroupMember> members;
    if (ended) members = note_members();
    int raw = 0;
    pid_t r = detail::reap_nohang(pid, &raw);
    if (r == pid) {
      status.emplace(raw);
      left = std::move(members);
      detail::watcher_forget(pid);
    } else if (r < 0) {
      throw Error(fmt::format("wait for {}: {}", program, errno_text(errno)));
    }
    return status;
  }

  /// Whether the child has ended, without taking its status: its id stays reserved (the watcher,
  /// or we, have not reaped it). Call with `mutex` held.
  bool ended_locked() {
    if (status) return true;
    if (by_watcher) return detail::pidfd_ended(pidfd);
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
  }

  /// Sends `sig` to the process itself; call with `mutex` held and no status taken.
  bool send_locked(int sig) {
    if (by_watcher) return detail::pidfd_signal(pidfd, sig);
    return ::kill(pid, sig) == 0;
  }

  /// Whether the group id is still the child's group: its leader is not reaped (or, should the
  /// watcher that held it be gone, still runs). Call with `mutex` held.
  bool group_held_locked() {
    if (!own_group || status || released) return false;
    if (by_watcher) return detail::watcher_holds(watcher_generation) || !detail::pidfd_ended(pidfd);
    return true;
  }

  /// Sends `sig` to the child's group; call with `mutex` held. By its id while that is the
  /// group's; once the status is taken, to the members left below the watcher, one by one.
  bool signal_group_locked(int sig) {
    if (!own_group) return false;
    if (group_held_locked()) return killpg(pid, sig) == 0;
    if (!status) return false;
    return detail::signal_noted_group(pid, left.data(), left.size(), sig);
  }

  /// Whether something of the group that signal_group_locked may reach runs; call with `mutex`
  /// held.
  bool group_alive_locked() {
    if (!own_group) return false;
    if (group_held_locked()) return process_group_alive(pid);
    return status && detail::noted_group_alive(pid, left.data(), left.size());
  }
};

Child::Child(std::shared_ptr<State> state, UniqueFd in, UniqueFd out, UniqueFd err)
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
  std::shared_ptr<State> s = std::move(state_);
  std::lock_guard lock(s->mutex);
  if (!s->status && allow_kill && s->kill_on_drop) {
    // The whole group: what the child started must not outlive it either.
    s->signal_group_locked(SIGKILL);
    s->send_locked(SIGKILL);
  }
  if (s->by_watcher) {
    // The watcher reaps it once it has ended (it did when the status was taken); a child given
    // away on purpose is no longer ended with us.
    if (!s->status) detail::watcher_release(s->pid, s->watcher_generation, !allow_kill);
  } else if (!s->status) {
    if (!allow_kill) detail::watcher_forget(s->pid);
    int raw;
    if (detail::reap_nohang(s->pid, &raw) == 0) {
      detail::reap_in_background(s->pid, s->pidfd);
      s->pidfd = -1;
    } else {
      detail::watcher_forget(s->pid);
    }
  }
  if (s->pidfd >= 0) close(s->pidfd);
  s->pidfd = -1;
  s->released = true;
}

pid_t Child::pid() const { return state_->pid; }

int Child::ended_fd() const { return state_->pidfd; }

std::optional<pid_t> Child::pgid() const {
  if (state_->own_group) return state_->pid;
  return std::nullopt;
}

const std::string& Child::program() const { return state_->program; }

const std::string& Child::mark() const { return state_->mark; }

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
  return state_->send_locked(sig);
}

bool Child::signal_group(int sig) {
  std::lock_guard lock(state_->mutex);
  // By the group id only while the leader is unreaped: a group id whose leader and members are
  // all gone may be given to another process's group.
  return state_->signal_group_locked(sig);
}

void Child::kill() { signal(SIGKILL); }

bool Child::group_alive() const {
  std::lock_guard lock(state_->mutex);
  return state_->group_alive_locked();
}

ChildGroup Child::group() const { return ChildGroup(state_); }

bool ChildGroup::signal(int sig) const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->signal_group_locked(sig);
}

bool ChildGroup::alive() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->group_alive_locked();
}

std::size_t end_child_groups(const std::vector<ChildGroup>& groups, std::chrono::milliseconds grace,
                             const Clock& clock) {
  for (const ChildGroup& group : groups) group.signal(SIGTERM);
  const auto deadline = clock.steady_now() + grace;
  auto any_alive = [&] {
    return std::any_of(groups.begin(), groups.end(), [](const ChildGroup& group) { return group.alive(); });
  };
  while (clock.steady_now() < deadline && any_alive()) std::this_thread::sleep_for(5ms);
  std::size_t killed = 0;
  for (const ChildGroup& group : groups) {
    if (group.alive() && group.signal(SIGKILL)) ++killed;
  }
  return killed;
}

ExitStatus Child::terminate(std::chrono::milliseconds grace, const Clock& clock) {
  signal_group(SIGTERM);
  signal(SIGTERM);
  // Short real-time slices, so that the child's end is seen at once and an injected clock's
  // deadline soon after it is reached. The leader's end is looked at without reaping it, so that
  // its group can still be killed after it.
  auto deadline = clock.steady_now() + grace;
  auto slice = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::clamp<std::chrono::nanoseconds>(deadline - clock.steady_now(), 1ms, 20ms));
  };
  auto leader_ended = [&] {
    std::lock_guard lock(state_->mutex);
    return state_->ended_locked();
  };
  bool leader_gone = leader_ended();
  while (!leader_gone && clock.steady_now() < deadline) {
    if (state_->pidfd >= 0) {
      pollfd ended{state_->pidfd, POLLIN, 0};
      poll(&ended, 1, static_cast<int>(slice().count()));
    } else {
      std::this_thread::sleep_for(std::min(slice(), std::chrono::milliseconds(5)));
    }
    leader_gone = leader_ended();
  }
  while (leader_gone && group_alive() && clock.steady_now() < deadline) {
    std::this_thread::sleep_for(std::min(slice(), std::chrono::milliseconds(5)));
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
  using detail::has_nul;
  if (argv.empty()) throw Error("spawn: empty argument vector");
  const std::string& program = argv[0];
  for (const auto& arg : argv) {
    if (has_nul(arg)) throw Error(fmt::format("spawn {}: an argument holds a NUL byte", program));
  }

  std::map<std::string, std::string> env = detail::child_environment(options, program);
  std::string mark;
  if (!options.mark_owner.empty()) {
    if (has_nul(options.mark_owner)) throw Error(fmt::format("spawn {}: the mark holds a NUL byte", program));
    mark = process_mark(options.mark_owner);
    env[kProcessMarkVariable] = mark;
  }
  std::string path = detail::resolve_program(program, env);
  if (options.cwd) {
    struct stat st;
    int err = stat(options.cwd->c_str(), &st) != 0 ? errno : (S_ISDIR(st.st_mode) ? 0 : ENOTDIR);
    if (err) throw Error(fmt::format("spawn {}: working folder {}: {}", program, options.cwd->string(), errno_text(err)));
  }

  auto [in_child, in_parent] = detail::open_stream(options.std_in, true, program);
  auto [out_child, out_parent] = detail::open_stream(options.std_out, false, program);
  auto [err_child, err_parent] = detail::open_stream(options.std_err, false, program);
  std::vector<std::string> env_lines;
  env_lines.reserve(env.size());
  for (const auto& [k, v] : env) env_lines.push_back(k + "=" + v);

  auto make_child = [&](pid_t pid, int pidfd) {
    auto state = std::make_unique<Child::State>();
    state->pid = pid;
    state->pidfd = pidfd;
    state->own_group = options.group != ProcessGroup::inherit;
    state->kill_on_drop = options.kill_on_drop;
    state->program = program;
    state->mark = mark;
    return state;
  };

  // Started by the watcher where it can, so that it is an ancestor of everything the child starts;
  // never the user's own child, so that nothing it starts is ever below the watcher.
  const UniqueFd* sides[3] = {&in_child, &out_child, &err_child};
  detail::WatchedStartJob job{&path, &options.cwd, &argv, &env_lines, static_cast<int>(options.group), {-1, -1, -1}};
  for (int target = 0; target < 3; ++target) {
    job.streams[target] = *sides[target] ? sides[target]->get() : (fcntl(target, F_GETFD) >= 0 ? target : -1);
  }
  if (std::optional<detail::WatchedStart> started = options.users_own ? std::nullopt : detail::watcher_start(job)) {
    if (started->error != 0) throw Error(fmt::format("spawn {}: {}", program, errno_text(started->error)));
    auto state = make_child(started->pid, started->pidfd);
    state->by_watcher = true;
    state->watcher_generation = started->generation;
    return Child(std::move(state), std::move(in_parent), std::move(out_parent), std::move(err_parent));
  }

  int streams[3];
  for (int target = 0; target < 3; ++target) streams[target] = *sides[target] ? sides[target]->get() : -1;
  const pid_t pid = detail::spawn_here(path, argv, env_lines, options, streams);
  // The user's own child is ended alone: its group and what it started are the user's.
  detail::watcher_watch(pid, options.group != ProcessGroup::inherit && !options.users_own);
  return Child(make_child(pid, detail::open_pidfd(pid)), std::move(in_parent), std::move(out_parent),
               std::move(err_parent));
}

// ---- Marks ----------------------------------------------------------------------------------------

const std::string& process_start_token() {
  static const std::string token = random_hex(16);
  return token;
}

std::string process_mark(std::string_view owner) { return std::string(owner) + ":" + process_start_token(); }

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
