// Child processes: start a program from an argument vector (never a shell line) with a working
// folder, environment edits and a choice for each standard stream, by default as the leader of a
// process group of its own; wait for it with a deadline; end it and everything it started (TERM
// to the group, KILL after a grace period).
//
// Children never outlive the application. From the first spawn on, a watcher process
// (core/child_watch.h) starts every child for us, so it is the parent of each, and it is a child
// subreaper: whatever a child starts that loses its parent is re-parented to it. When this
// process ends in any way, SIGKILL included, the watcher ends everything below it. A child given
// away with detach() is no longer watched. A child that is the user's own (a terminal's shell,
// SpawnOptions::users_own) is started here instead, so that nothing it starts is ever below the
// watcher: the watcher ends that child alone with us, and what it started is the user's. Should
// the watcher itself be killed, the children it started go on; the status of one that had ended
// by then is still known, and one that ends later reads as lost (ExitStatus::lost()); the next
// spawn starts a new watcher.
//
// A child is signalled only through the pidfd its handle holds, and its group by id only while
// its leader is not reaped: the watcher keeps each of its children unreaped until its status is
// taken (or the handle goes away), so neither id can meanwhile be given to another process. The
// group's members are noted as the status is taken, before the reap; after that, what is left of
// the group is signalled only by the rule of core/process_signals.h, so never a group that took
// the id later, even one of another child of ours. Where pidfds are missing, and for the user's
// own children, children are started here with posix_spawn and reaped here (by a background
// reaper once the handle goes away, killing the child first when kill_on_drop is set); they and
// their groups are signalled by id only until reaped, and what is left of a group after that by
// the same rule. This process waits only for the pids it started (never waitpid(-1)), so
// children owned by other libraries are left alone. How bare ids are signalled is in
// core/process_signals.h, which this header includes.
//
// Thread safety: the waiting and signalling members of one Child may be used from several
// threads at once (for example one thread waits while another terminates); moving or destroying
// it may not overlap any other use. The free functions are safe from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/process_signals.h"

namespace orvex {

/// An owned file descriptor, closed when the object goes away.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  /// Gives up ownership and returns the descriptor.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  /// Closes the held descriptor (if any) and takes `fd`.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

/// Writes all of `data` to `fd`, retrying short writes and waiting while a non-blocking
/// descriptor is full. A closed reading end fails with Error "write: Broken pipe" instead of
/// raising SIGPIPE.
void write_all(int fd, std::string_view data);

/// Where one standard stream of a child goes.
class Stdio {
 public:
  enum class Kind { inherit, null, pipe, read_file, write_file, append_file, fd };

  /// The parent's own stream.
  static Stdio inherit() { return Stdio(Kind::inherit); }
  /// The null device.
  static Stdio null() { return Stdio(Kind::null); }
  /// A pipe; the parent's end is held by the Child (std_in(), std_out(), std_err()).
  static Stdio pipe() { return Stdio(Kind::pipe); }
  /// A file opened for reading (for standard input).
  static Stdio read_from(std::filesystem::path path) { return Stdio(Kind::read_file, std::move(path)); }
  /// A file created when missing (mode 0666 before the umask) and truncated.
  static Stdio write_to(std::filesystem::path path) { return Stdio(Kind::write_file, std::move(path)); }
  /// A file created when missing (mode 0666 before the umask), written at its end.
  static Stdio append_to(std::filesystem::path path) { return Stdio(Kind::append_file, std::move(path)); }
  /// A descriptor of the caller's; the child gets a duplicate and the caller keeps the original.
  static Stdio fd(int fd) {
    Stdio s(Kind::fd);
    s.fd_ = fd;
    return s;
  }

  Kind kind() const { return kind_; }
  const std::filesystem::path& path() const { return path_; }
  int borrowed_fd() const { return fd_; }

 private:
  explicit Stdio(Kind kind, std::filesystem::path path = {}) : kind_(kind), path_(std::move(path)) {}
  Kind kind_;
  std::filesystem::path path_;
  int fd_ = -1;
};

/// The process group a child is placed in.
enum class ProcessGroup {
  own,          // a new group led by the child (group id = its pid)
  inherit,      // the parent's group
  new_session,  // a new session (no controlling terminal), which is also a new group
  // A new session whose controlling terminal is the child's standard input, which must be a
  // terminal (the slave of a pseudo-terminal, say): what a terminal's shell is started in.
  terminal_session,
};

struct SpawnOptions {
  /// The child's working folder; the parent's when absent.
  std::optional<std::filesystem::path> cwd;
  /// Start from an empty environment instead of the parent's.
  bool env_cleared = false;
  /// Environment edits, applied in order: a value sets the variable, nullopt removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  Stdio std_in = Stdio::null();
  Stdio std_out = Stdio::inherit();
  Stdio std_err = Stdio::inherit();
  ProcessGroup group = ProcessGroup::own;
  /// Send SIGKILL to the process and its group when its Child handle goes away while it runs.
  bool kill_on_drop = false;
  /// The child is the user's own, as a terminal's shell is: it is started here rather than by
  /// the watcher, so what it leaves running (a `nohup` job, a `setsid` one, a detached tmux) is
  /// re-parented as it would be for any terminal, never to the watcher, and lives on after the
  /// application. When the application ends in any way (SIGKILL included) the watcher ends the
  /// child itself, never its group or what it started.
  bool users_own = false;
  /// Marks the child as one started for `mark_owner` (for example "optimizer-run:{id}"): its
  /// environment gets ORVEX_PROCESS_MARK = process_mark(mark_owner), which whatever it starts
  /// inherits, so that a later start of the application can tell what this one left running
  /// from any other process (process_records.h). Empty: no mark.
  std::string mark_owner;

  SpawnOptions& set_env(std::string name, std::string value);
  SpawnOptions& unset_env(std::string name);
  /// Starts from an empty environment; follow with keep_env / set_env for what the child needs.
  SpawnOptions& clear_env();
  /// Copies the parent's current value of `name` (or removes it when the parent has none).
  SpawnOptions& keep_env(std::string name);
};

/// How a child ended, from the status waitpid reported, or lost: the process watcher that held
/// the child was killed before it ended, so nobody here could read how.
class ExitStatus {
 public:
  explicit ExitStatus(int wait_status) : raw_(wait_status) {}
  /// The status of a child whose end was seen but whose status could not be read.
  static ExitStatus lost() {
    ExitStatus status(0);
    status.lost_ = true;
    return status;
  }

  /// The exit code when the process exited normally.
  std::optional<int> code() const;
  /// The signal that ended the process, when one did.
  std::optional<int> signal() const;
  bool core_dumped() const;
  /// True for exit code 0 (never for a lost status).
  bool success() const { return code() == 0; }
  /// True when how the child ended is not known: neither code() nor signal() is set.
  bool is_lost() const { return lost_; }
  int raw() const { return raw_; }

  /// "exit status: 1", or "signal: 9 (SIGKILL)", with " (core dumped)" when a core was written;
  /// for a lost status "exit status lost: the process watcher ended before reporting it".
  std::string to_string() const;

 private:
  int raw_;
  bool lost_ = false;
};

class ChildGroup;

/// A started child process. Move-only; see the file comment for what happens when it goes away.
class Child {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  Child(Child&&) noexcept;
  /// Disposes of the child held so far (as the destructor does) and takes `other`'s.
  Child& operator=(Child&&) noexcept;
  ~Child();

  /// False for a handle that was moved from or detached; every other member needs a valid one.
  bool valid() const { return state_ != nullptr; }
  explicit operator bool() const { return valid(); }

  pid_t pid() const;
  /// The id of the group the child leads (equal to pid()), or nullopt when it stayed in ours.
  std::optional<pid_t> pgid() const;
  /// The program as given in argv[0].
  const std::string& program() const;
  /// The mark the child carries in its environment (SpawnOptions::mark_owner), or "".
  const std::string& mark() const;

  /// A descriptor that turns readable once the child has ended, before its status is taken (its
  /// pidfd), or -1 where the system has none. The handle keeps it; it is valid while the handle is.
  int ended_fd() const;

  /// The parent's ends of the pipes; empty for streams that are not pipes. Callers may move
  /// them out (to a reader thread, for example) or reset std_in() to send end-of-file.
  UniqueFd& std_in() { return in_; }
  UniqueFd& std_out() { return out_; }
  UniqueFd& std_err() { return err_; }

  /// The exit status when the child has ended (reaping it), else nullopt. Does not block.
  std::optional<ExitStatus> try_wait();
  /// Waits for the child to end and reaps it.
  ExitStatus wait();
  /// Waits until the child ends, `deadline` passes or `stop` is requested; nullopt in the last
  /// two cases (the child keeps running).
  std::optional<ExitStatus> wait_until(TimePoint deadline, std::stop_token stop = {});
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout, std::stop_token stop = {}) {
    return wait_until(std::chrono::steady_clock::now() + timeout, std::move(stop));
  }

  /// Sends `sig` to the process while its status has not been taken. Returns true when sent.
  bool signal(int sig);
  /// Sends `sig` to the child's process group (when it leads one): by the group's id while the
  /// leader is not reaped; once its status was taken (and it was reaped), to what is left of the
  /// members noted before the reap (core/process_signals.h), so never to a group that took the
  /// id later. Returns true when sent to any.
  bool signal_group(int sig);
  /// A handle on the child's group that may outlive this one (see ChildGroup).
  ChildGroup group() const;
  /// SIGKILL to the process (not the group) when it still runs.
  void kill();

  /// Ends the child and its group: SIGTERM to the group and the process, then, when anything
  /// of either is still alive after `grace` (measured on `clock`), SIGKILL to both; returns the
  /// reaped status. Returns early once the process and its group are gone.
  ExitStatus terminate(std::chrono::milliseconds grace = std::chrono::milliseconds(500),
                       const Clock& clock = SystemClock::instance());

  /// Gives the process to the background reaper without killing it (even with kill_on_drop) and
  /// leaves this handle empty. Returns the pid.
  pid_t detach();

 private:
  struct State;
  friend Child spawn(const std::vector<std::string>& argv, const SpawnOptions& options);
  Child(std::shared_ptr<State> state, UniqueFd in, UniqueFd out, UniqueFd err);
  void dispose(bool allow_kill) noexcept;
  bool group_alive() const;

  friend class ChildGroup;
  std::shared_ptr<State> state_;
  UniqueFd in_, out_, err_;
};

/// The process group of a child, for an owner that ends it apart from the Child handle (a table
/// of running jobs, say) and may do so after the handle is gone: it signals exactly as
/// Child::signal_group does, through the same state. Once the Child went away without its status
/// taken, it signals nothing (the watcher may reap the leader at any time then; a kill_on_drop
/// has already killed the group). Copyable; an empty one signals nothing. Safe from any thread.
class ChildGroup {
 public:
  ChildGroup() = default;

  /// As Child::signal_group.
  bool signal(int sig) const;
  /// Whether something of the group that the handle may still signal runs.
  bool alive() const;

 private:
  friend class Child;
  explicit ChildGroup(std::shared_ptr<Child::State> state) : state_(std::move(state)) {}
  std::shared_ptr<Child::State> state_;
};

/// Ends the groups: SIGTERM to each, a wait of up to `grace` on `clock` until none has anything
/// left, then SIGKILL to each that still has. Returns how many needed SIGKILL.
std::size_t end_child_groups(const std::vector<ChildGroup>& groups,
                             std::chrono::milliseconds grace = std::chrono::milliseconds(500),
                             const Clock& clock = SystemClock::instance());

/// Starts argv[0] (looked up in the child's PATH when it holds no "/") with the arguments
/// argv[1..]. Fails with Error "spawn {program}: {reason}", for example "spawn nope: No such
/// file or directory".
Child spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

/// The variable in which a marked child carries its mark.
inline constexpr const char* kProcessMarkVariable = "ORVEX_PROCESS_MARK";

/// A token of this start of the application: 32 random hex digits, made on first use.
const std::string& process_start_token();

/// The mark of a child started for `owner` by this start: "{owner}:{process_start_token()}".
std::string process_mark(std::string_view owner);

/// The CPU time (user and system, all threads) process `pid` has used so far, or nullopt when
/// it cannot be read (the process is gone, or is not ours to look at).
std::optional<std::chrono::nanoseconds> process_cpu_time(pid_t pid);

/// A bound on a child's own work rather than on the machine's speed. On a busy machine an honest
/// child takes longer on the clock but needs no more CPU time, so the CPU budget is the real
/// limit; the wall-clock backstop, far above it, ends a child that waits without working
/// (stopped, or blocked on something that never comes).
struct WorkLimit {
  std::chrono::milliseconds cpu;
  std::chrono::milliseconds wall;
};

/// Which bound of a WorkLimit a child has overrun.
enum class Overrun { none, cpu, wall };

/// Watches one running child against a WorkLimit from the moment it is made. Cheap to ask: one
/// clock read and one read of the child's CPU clock. Not thread-safe.
class WorkWatch {
 public:
  WorkWatch(pid_t pid, WorkLimit limit)
      : pid_(pid), limit_(limit), started_(std::chrono::steady_clock::now()) {}

  /// The bound overrun so far (the CPU budget is looked at first), or Overrun::none. A child
  /// whose CPU clock cannot be read any more (it has just ended) counts as within its budget.
  Overrun check() const;
  /// The bound's size: limit().cpu or limit().wall.
  std::chrono::milliseconds bound(Overrun which) const { return which == Overrun::cpu ? limit_.cpu : limit_.wall; }
  const WorkLimit& limit() const { return limit_; }

 private:
  pid_t pid_;
  WorkLimit limit_;
  std::chrono::steady_clock::time_point started_;
};

/// Extra settings of run_to_completion.
struct RunOptions {
  /// Written to the child's standard input (then closed); without it stdin is options.std_in.
  std::optional<std::string> input;
  /// Each of stdout and stderr keeps at most this many bytes; the rest is read and dropped, and
  /// the matching *_truncated flag is set.
  std::size_t output_cap = std::numeric_limits<std::size_t>::max();
  /// Time between SIGTERM and SIGKILL when a timeout or a stop ends the child.
  std::chrono::milliseconds kill_grace{500};
  std::stop_token stop;
  /// A budget of CPU time for the child process itself (not what it starts), checked every
  /// 50 ms; the call's timeout is then the wall-clock backstop.
  std::optional<std::chrono::milliseconds> cpu_limit;
};

struct RunOutput {
  ExitStatus status{0};
  std::string out;  // standard output
  std::string err;  // standard error
  bool out_truncated = false;
  bool err_truncated = false;
};

/// Starts argv, feeds it the input, reads its standard output and error concurrently until both
/// end, and waits for it. Standard output and error are always captured (options.std_out and
/// std_err are ignored). When `timeout` passes first the child's group is terminated and the
/// call fails with Error(TimedOut) "{program} timed out after {ms} ms"; when the child uses up
/// run.cpu_limit, the same with Error(TimedOut, cpu set) "{program} used {ms} ms of CPU time
/// without finishing"; a stop request does the same with Error(Cancelled) "{program} cancelled". A child started by a background process
/// that keeps the output pipes open is waited for as well.
RunOutput run_to_completion(const std::vector<std::string>& argv, const SpawnOptions& options,
                            std::optional<std::chrono::milliseconds> timeout, const RunOptions& run = {});

}  // namespace orvex
