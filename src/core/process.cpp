#include "core/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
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
#include "core/ids.h"
#include "core/report.h"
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

/// What the application asks of the watcher, one packet each (a start's strings follow in packets
/// of their own).
struct WatchRequest {
  std::int32_t op = 0;
  std::int32_t pid = 0;
  // A start only:
  std::int32_t group = 0;  // ProcessGroup as a number
  std::int32_t pgid = 0;   // the application's own group, for ProcessGroup::inherit
  std::uint32_t umask = 0;
  std::int32_t streams[3] = {-1, -1, -1};  // index among the descriptors passed along, or -1: closed
  std::int32_t cwd = -1;                   // index of the application's working folder
  std::uint32_t argc = 0;
  std::uint32_t envc = 0;
  std::uint32_t payload = 0;  // bytes of strings that follow: path, working folder ("" for none), argv, env
};

/// The watcher's answer to a start or a status request.
struct WatchReply {
  std::int32_t state = 0;
  std::int32_t value = 0;
};

/// A process forked from this one on the first spawn. It starts every child of ours (so it is
/// the parent of each) and is a child subreaper, so whatever a child starts that loses its parent
/// (a double fork, a process that left its group with setsid) becomes its child too. It reaps
/// them all, keeps the exit status of ours until we ask for it, and knows which we gave away.
/// When the socket reads end-of-file, which happens however this process ends (exit, crash or
/// SIGKILL), it sends SIGTERM to every child and group of ours and to every process it adopted,
/// goes on ending what is re-parented to it meanwhile, sends SIGKILL to what is left after up to a
/// second, and exits once none is left. The forked process runs only async-signal-safe calls (a
/// process with threads may be forked only so): its memory is static, and it starts a child with
/// clone (sharing its memory until the exec) as posix_spawn does.
///
/// Without pidfds (old kernels) children are started here with posix_spawn and only reported to
/// the watcher, which then ends their groups as before but cannot reach what left them.
class ChildWatch {
 public:
  static ChildWatch& instance() {
    static ChildWatch* watch = new ChildWatch;  // never destroyed: the socket must close only at exit
    return *watch;
  }

  /// A child started here rather than by the watcher.
  void watch(pid_t pid, bool group) {
    std::lock_guard lock(mutex_);
    own_socket_locked();
    if (socket_ < 0 && !start_locked()) return;
    WatchRequest request;
    request.op = group ? kGroup : kProcess;
    request.pid = pid;
    send_locked(&request, sizeof request);
  }
  void forget(pid_t pid) {
    std::lock_guard lock(mutex_);
    own_socket_locked();
    if (socket_ < 0) return;
    WatchRequest request;
    request.op = kForget;
    request.pid = pid;
    send_locked(&request, sizeof request);
  }

  struct Job {
    const std::string* path;
    const std::optional<std::filesystem::path>* cwd;
    const std::vector<std::string>* argv;
    const std::vector<std::string>* env;
    ProcessGroup group;
    int streams[3];  // the child's standard streams (ours for an inherited one), -1: closed
  };
  struct Started {
    pid_t pid = -1;
    int pidfd = -1;
    std::uint64_t generation = 0;
    int error = 0;  // the errno of a start that failed (pid is then -1)
  };

  /// Starts a child through the watcher. Nothing when there is no watcher to start it (the
  /// caller starts it itself).
  std::optional<Started> start(const Job& job) {
    std::string payload = *job.path;
    payload.push_back('\0');
    if (*job.cwd) payload += (*job.cwd)->string();
    payload.push_back('\0');
    for (const auto* list : {job.argv, job.env}) {
      for (const std::string& text : *list) {
        payload += text;
        payload.push_back('\0');
      }
    }
    if (payload.size() > kPayloadBytes || job.argv->size() > kMaxStrings || job.env->size() > kMaxStrings) {
      return Started{.error = E2BIG};
    }
    UniqueFd cwd(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));

    std::lock_guard lock(mutex_);
    own_socket_locked();
    // A watcher found gone when the request is sent is replaced once.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (socket_ < 0 && !start_locked()) return std::nullopt;
      if (!spawns_) return std::nullopt;
      const std::uint64_t generation = generation_;
      std::optional<Started> started = request_start_locked(job, payload, cwd.get());
      if (started || generation_ == generation) return started;
    }
    return std::nullopt;
  }

 private:
  std::optional<Started> request_start_locked(const Job& job, const std::string& payload, int cwd) {
    WatchRequest request;
    request.op = kSpawn;
    request.group = static_cast<std::int32_t>(job.group);
    request.pgid = getpgrp();
    const mode_t mask = ::umask(0);
    ::umask(mask);
    request.umask = mask;
    int fds[kMaxPassed];
    int count = 0;
    for (int target = 0; target < 3; ++target) {
      if (job.streams[target] < 0) continue;
      request.streams[target] = count;
      fds[count++] = job.streams[target];
    }
    if (cwd >= 0) {
      request.cwd = count;
      fds[count++] = cwd;
    }
    request.argc = static_cast<std::uint32_t>(job.argv->size());
    request.envc = static_cast<std::uint32_t>(job.env->size());
    request.payload = static_cast<std::uint32_t>(payload.size());
    if (!send_locked(&request, sizeof request, fds, count)) return std::nullopt;
    for (std::size_t at = 0; at < payload.size(); at += kPacketBytes) {
      if (!send_locked(payload.data() + at, std::min(kPacketBytes, payload.size() - at))) return std::nullopt;
    }
    int pidfd = -1;
    std::optional<WatchReply> reply = receive_locked(&pidfd);
    if (!reply) return std::nullopt;
    if (reply->state == kStartedHere) return std::nullopt;
    if (reply->state != kStarted) {
      if (pidfd >= 0) close(pidfd);
      return Started{.error = reply->value};
    }
    return Started{reply->value, pidfd, generation_, 0};
  }

 public:
  enum class Ended { running, exited, lost };

  /// Whether a child the watcher started has ended, with its wait status. "lost" when the watcher
  /// that started it is gone (the child was re-parented, its status is nobody's to read).
  std::pair<Ended, int> status(pid_t pid, std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    own_socket_locked();
    if (socket_ < 0 || generation != generation_) return {Ended::lost, 0};
    WatchRequest request;
    request.op = kStatus;
    request.pid = pid;
    if (!send_locked(&request, sizeof request)) return {Ended::lost, 0};
    std::optional<WatchReply> reply = receive_locked(nullptr);
    if (!reply || reply->state == kUnknown) return {Ended::lost, 0};
    if (reply->state == kRunning) return {Ended::running, 0};
    return {Ended::exited, reply->value};
  }

  /// The handle of a child the watcher started went away: its status is no longer wanted, and
  /// with `detach` it is not ended with us either.
  void release(pid_t pid, std::uint64_t generation, bool detach) {
    std::lock_guard lock(mutex_);
    own_socket_locked();
    if (socket_ < 0 || generation != generation_) return;
    WatchRequest request;
    request.op = detach ? kDetach : kRelease;
    request.pid = pid;
    send_locked(&request, sizeof request);
  }

 private:
  static constexpr std::int32_t kGroup = 1, kProcess = 2, kForget = 3, kSpawn = 4, kStatus = 5, kRelease = 6,
                                kDetach = 7;
  static constexpr std::int32_t kStarted = 0, kFailed = 1, kStartedHere = 2, kRunning = 3, kExited = 4, kUnknown = 5;
  static constexpr std::size_t kSlots = 8192;
  static constexpr std::size_t kPayloadBytes = 4u << 20;
  static constexpr std::size_t kMaxStrings = 1u << 16;
  static constexpr std::size_t kPacketBytes = 32u << 10;
  static constexpr std::size_t kMaxAdopted = 4096;

  struct Slot {
    std::int32_t pid;
    bool group;     // ended with its group
    bool ours;      // started by the watcher (its exit is seen here)
    bool released;  // nobody waits for its status
    bool detached;  // not ended with us
    bool exited;
    int status;
  };

  /// What one start needs in the clone: shared with it (CLONE_VM) until it execs.
  struct StartPlan {
    const char* path;
    const char* cwd;
    int cwd_fd;
    int group;
    pid_t pgid;
    mode_t umask;
    int streams[3];
  };

  // ---- one packet over the socket, on either side (async-signal-safe calls only) ----

  /// The most descriptors one packet carries: a start's three streams and its working folder.
  static constexpr int kMaxPassed = 4;

  /// Sends `size` bytes as one packet with `count` descriptors (at most kMaxPassed); the
  /// sendmsg result.
  static ssize_t send_packet(int socket, const void* data, std::size_t size, const int* fds, int count) {
    iovec part{const_cast<void*>(data), size};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxPassed)] = {};
    if (count > 0) {
      message.msg_control = control;
      message.msg_controllen = CMSG_SPACE(sizeof(int) * count);
      cmsghdr* header = CMSG_FIRSTHDR(&message);
      header->cmsg_level = SOL_SOCKET;
      header->cmsg_type = SCM_RIGHTS;
      header->cmsg_len = CMSG_LEN(sizeof(int) * count);
      std::memcpy(CMSG_DATA(header), fds, sizeof(int) * count);
    }
    ssize_t sent;
    do {
      sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent;
  }

  /// Receives one packet of up to `size` bytes into `data`, and the descriptors it carries into
  /// `fds` (`*count` of them; those past `capacity` are closed); the recvmsg result.
  static ssize_t receive_packet(int socket, void* data, std::size_t size, int* fds, int capacity, int* count) {
    *count = 0;
    iovec part{data, size};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxPassed)] = {};
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got;
    do {
      got = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); got > 0 && header; header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
      const std::size_t passed = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < passed; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
        if (*count < capacity) {
          fds[(*count)++] = fd;
        } else {
          close(fd);
        }
      }
    }
    return got;
  }

  // Lives in this process's memory before the fork, so the watcher needs no allocation.
  static inline Slot slots_[kSlots] = {};
  static inline std::size_t used_ = 0;
  static inline char payload_[kPayloadBytes + 1] = {};
  static inline char* argv_[kMaxStrings + 1] = {};
  static inline char* env_[kMaxStrings + 1] = {};
  static inline StartPlan plan_ = {};
  static inline volatile int start_error_ = 0;
  alignas(64) static inline char clone_stack_[64 * 1024] = {};
  static inline pid_t adopted_[kMaxAdopted] = {};
  static inline pid_t warned_[kMaxAdopted] = {};
  static inline std::size_t warned_count_ = 0;

  // ---- the application's side ----

  bool send_locked(const void* data, std::size_t size, const int* fds = nullptr, int count = 0) {
    const ssize_t sent = send_packet(socket_, data, size, fds, count);
    if (sent == static_cast<ssize_t>(size)) return true;
    if (sent < 0 && (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN)) lost_locked();
    return false;
  }

  std::optional<WatchReply> receive_locked(int* pidfd) {
    WatchReply reply;
    int count = 0;
    const ssize_t got = receive_packet(socket_, &reply, sizeof reply, pidfd, pidfd ? 1 : 0, &count);
    if (got != static_cast<ssize_t>(sizeof reply)) {
      lost_locked();
      return std::nullopt;
    }
    return reply;
  }

  /// A process forked from ours without an exec shares our socket: it gets a watcher of its own.
  void own_socket_locked() {
    if (owner_ == getpid()) return;
    if (socket_ >= 0) close(socket_);
    socket_ = -1;
    failed_ = false;
    ++generation_;
    owner_ = getpid();
  }

  /// The watcher is gone (killed on its own): its children were re-parented and are nobody's to
  /// wait for now. The next start makes a new one.
  void lost_locked() {
    if (socket_ >= 0) close(socket_);
    socket_ = -1;
    ++generation_;
  }

  bool start_locked() {
    if (failed_) return false;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
      failed_ = true;
      return false;
    }
    // Starting children there needs pidfds: they let us wait for and signal a child that is not
    // ours without ever reaching a process that reused its id.
    UniqueFd probe(open_pidfd(getpid()));
    spawns_ = static_cast<bool>(probe);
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

  // ---- the watcher's side (async-signal-safe calls only) ----

  static Slot* find(pid_t pid, bool ours) {
    for (std::size_t i = 0; i < used_; ++i) {
      if (slots_[i].pid == pid && slots_[i].ours == ours) return &slots_[i];
    }
    return nullptr;
  }
  static void drop(Slot* slot) { *slot = slots_[--used_]; }

  static void reply(int socket, std::int32_t state, std::int32_t value, int fd = -1) {
    const WatchReply answer{state, value};
    send_packet(socket, &answer, sizeof answer, &fd, fd >= 0 ? 1 : 0);
  }

  /// Reaps every child that has ended, keeping the status of ours that someone waits for.
  static void reap_all() {
    for (;;) {
      int status = 0;
      const pid_t pid = waitpid(-1, &status, WNOHANG);
      if (pid <= 0) return;
      for (std::size_t i = 0; i < used_; ++i) {
        Slot& slot = slots_[i];
        if (slot.pid != pid || !slot.ours || slot.exited) continue;
        if (slot.released) {
          drop(&slot);
        } else {
          slot.exited = true;
          slot.status = status;
        }
        break;
      }
    }
  }

  /// The clone's side of a start: the child's group, umask, folder and streams, then the exec.
  static int start_child(void*) {
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &plain, nullptr);
    }
    int failed = 0;
    if (plan_.group == static_cast<int>(ProcessGroup::own)) {
      if (setpgid(0, 0) != 0) failed = errno;
    } else if (plan_.group == static_cast<int>(ProcessGroup::new_session)) {
      if (setsid() < 0) failed = errno;
    } else if (setpgid(0, plan_.pgid) != 0) {
      failed = errno;
    }
    ::umask(plan_.umask);
    if (!failed && plan_.cwd_fd >= 0 && fchdir(plan_.cwd_fd) != 0) failed = errno;
    if (!failed && plan_.cwd[0] != '\0' && chdir(plan_.cwd) != 0) failed = errno;
    for (int fd = 0; fd < 3 && !failed; ++fd) {
      if (plan_.streams[fd] < 0) {
        close(fd);
      } else if (dup2(plan_.streams[fd], fd) < 0) {
        failed = errno;
      }
    }
    if (!failed) {
      syscall(SYS_close_range, 3u, ~0u, 0u);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execve(plan_.path, argv_, env_);
      failed = errno;
    }
    start_error_ = failed;
    _exit(127);
  }

  /// Receives the strings of a start and starts the child; answers with its pid and a pidfd.
  static bool serve_start(int socket, const WatchRequest& request, const int* fds, int count) {
    std::size_t held = 0;
    bool fits = request.payload <= kPayloadBytes && request.argc <= kMaxStrings && request.envc <= kMaxStrings;
    while (held < request.payload) {
      char* into = fits ? payload_ + held : payload_;
      const std::size_t room = fits ? kPayloadBytes - held : kPacketBytes;
      const ssize_t n = recv(socket, into, room, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      held += static_cast<std::size_t>(n);
    }
    auto index = [&](std::int32_t i) { return i >= 0 && i < count ? fds[i] : -1; };
    if (!fits || held != request.payload) {
      reply(socket, kFailed, E2BIG);
      return true;
    }
    if (used_ >= kSlots) {
      reply(socket, kStartedHere, 0);
      return true;
    }
    // The strings, each ended by a NUL: path, working folder, argv, env.
    payload_[held] = '\0';
    char* at = payload_;
    char* const end = payload_ + held;
    auto next = [&]() -> char* {
      if (at >= end) return nullptr;
      char* text = at;
      while (at < end && *at != '\0') ++at;
      ++at;
      return text;
    };
    plan_.path = next();
    plan_.cwd = next();
    bool complete = plan_.path && plan_.cwd;
    for (std::uint32_t i = 0; i < request.argc && complete; ++i) complete = (argv_[i] = next()) != nullptr;
    argv_[complete ? request.argc : 0] = nullptr;
    for (std::uint32_t i = 0; i < request.envc && complete; ++i) complete = (env_[i] = next()) != nullptr;
    env_[complete ? request.envc : 0] = nullptr;
    if (!complete) {
      reply(socket, kFailed, EINVAL);
      return true;
    }
    plan_.cwd_fd = index(request.cwd);
    plan_.group = request.group;
    plan_.pgid = request.pgid;
    plan_.umask = static_cast<mode_t>(request.umask);
    for (int fd = 0; fd < 3; ++fd) plan_.streams[fd] = index(request.streams[fd]);

    sigset_t all, before;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, &before);
    start_error_ = 0;
    const pid_t pid = clone(start_child, clone_stack_ + sizeof clone_stack_, CLONE_VM | CLONE_VFORK | SIGCHLD, nullptr);
    const int clone_error = errno;
    sigprocmask(SIG_SETMASK, &before, nullptr);
    if (pid < 0) {
      reply(socket, kFailed, clone_error);
      return true;
    }
    if (start_error_ != 0) {
      const int failed = start_error_;
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      reply(socket, kFailed, failed);
      return true;
    }
    const int pidfd = open_pidfd(pid);
    if (pidfd < 0) {
      const int failed = errno;
      kill(pid, SIGKILL);
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      reply(socket, kFailed, failed);
      return true;
    }
    slots_[used_++] = Slot{pid, request.group != static_cast<int>(ProcessGroup::inherit), true, false, false, false, 0};
    reply(socket, kStarted, pid, pidfd);
    close(pidfd);
    return true;
  }

  /// Serves one request; false once the application is gone.
  static bool serve(int socket) {
    WatchRequest request;
    int fds[kMaxPassed];
    int count = 0;
    const ssize_t n = receive_packet(socket, &request, sizeof request, fds, kMaxPassed, &count);
    if (n < 0) return errno == EAGAIN;
    if (n == 0) return false;
    bool more = true;
    if (n == static_cast<ssize_t>(sizeof request)) {
      switch (request.op) {
        case kGroup:
        case kProcess:
          if (used_ < kSlots && request.pid > 1) {
            slots_[used_++] = Slot{request.pid, request.op == kGroup, false, false, false, false, 0};
          }
          break;
        case kForget:
          if (Slot* slot = find(request.pid, false)) drop(slot);
          break;
        case kSpawn:
          more = serve_start(socket, request, fds, count);
          break;
        case kStatus: {
          reap_all();
          Slot* slot = find(request.pid, true);
          if (slot && !slot->exited) {
            int status = 0;
            if (waitpid(request.pid, &status, WNOHANG) == request.pid) {
              slot->exited = true;
              slot->status = status;
            }
          }
          if (!slot) {
            reply(socket, kUnknown, 0);
          } else if (!slot->exited) {
            reply(socket, kRunning, 0);
          } else {
            reply(socket, kExited, slot->status);
            drop(slot);
          }
          break;
        }
        case kRelease:
        case kDetach:
          if (Slot* slot = find(request.pid, true)) {
            if (slot->exited) {
              drop(slot);
            } else {
              slot->released = true;
              slot->detached = request.op == kDetach;
            }
          }
          break;
        default:
          break;
      }
    }
    for (int i = 0; i < count; ++i) close(fds[i]);
    return more;
  }

  /// The processes whose parent is the watcher and that still run (zombies are reaped instead),
  /// less those given away; their number.
  static std::size_t adopted(pid_t* out, std::size_t capacity) {
    const pid_t self = getpid();
    std::size_t found = 0;
    const int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) return 0;
    alignas(8) char entries[8192];
    for (;;) {
      const ssize_t n = getdents64(proc, entries, sizeof entries);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
        at += entry->d_reclen;
        pid_t pid = 0;
        const char* name = entry->d_name;
        for (; *name >= '0' && *name <= '9'; ++name) pid = pid * 10 + (*name - '0');
        if (*name != '\0' || pid <= 1) continue;
        // "/proc/{pid}/stat": after the command's closing parenthesis come the state and the parent.
        char path[32] = "/proc/";
        char digits[12];
        int length = 0;
        for (pid_t rest = pid; rest > 0; rest /= 10) digits[length++] = static_cast<char>('0' + rest % 10);
        int p = 6;
        while (length > 0) path[p++] = digits[--length];
        std::memcpy(path + p, "/stat", 6);
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char stat[512];
        const ssize_t got = read(fd, stat, sizeof stat - 1);
        close(fd);
        if (got <= 0) continue;
        stat[got] = '\0';
        const char* close_paren = nullptr;
        for (const char* c = stat; *c; ++c) {
          if (*c == ')') close_paren = c;
        }
        if (!close_paren || close_paren[1] != ' ' || close_paren[2] == '\0' || close_paren[3] != ' ') continue;
        if (close_paren[2] == 'Z' || close_paren[2] == 'X') continue;
        pid_t parent = 0;
        for (const char* c = close_paren + 4; *c >= '0' && *c <= '9'; ++c) parent = parent * 10 + (*c - '0');
        if (parent != self) continue;
        const Slot* slot = find(pid, true);
        if (slot && slot->detached) continue;
        if (found < capacity) out[found++] = pid;
      }
    }
    close(proc);
    return found;
  }

  /// Signals process `pid` and, when it leads one, its group.
  static void signal_with_group(pid_t pid, int sig) {
    kill(pid, sig);
    if (getpgid(pid) == pid) kill(-pid, sig);
  }

  /// Signals every child and group of ours (not those given away) and, with `adopted_too`, every
  /// process re-parented to us (with the group it leads). True when any of them was there.
  static bool signal_all(int sig, bool adopted_too) {
    bool any = false;
    for (std::size_t i = 0; i < used_; ++i) {
      const Slot& slot = slots_[i];
      if (slot.detached) continue;
      if (slot.group) {
        any |= kill(-slot.pid, sig) == 0;
      } else if (!slot.exited) {
        any |= kill(slot.pid, sig) == 0;
      }
    }
    if (adopted_too) {
      const std::size_t count = adopted(adopted_, kMaxAdopted);
      for (std::size_t i = 0; i < count; ++i) {
        any = true;
        signal_with_group(adopted_[i], sig);
      }
    }
    return any;
  }

  /// SIGTERM to each process re-parented to us (and the group it leads), once each.
  static void warn_newcomers() {
    const std::size_t count = adopted(adopted_, kMaxAdopted);
    for (std::size_t i = 0; i < count; ++i) {
      bool warned = false;
      for (std::size_t j = 0; j < warned_count_ && !warned; ++j) warned = warned_[j] == adopted_[i];
      if (warned) continue;
      if (warned_count_ < kMaxAdopted) warned_[warned_count_++] = adopted_[i];
      signal_with_group(adopted_[i], SIGTERM);
    }
  }

  static bool anything_left() {
    for (std::size_t i = 0; i < used_; ++i) {
      const Slot& slot = slots_[i];
      if (slot.detached) continue;
      if (slot.group ? kill(-slot.pid, 0) == 0 : (!slot.exited && kill(slot.pid, 0) == 0)) return true;
    }
    return adopted(adopted_, 1) > 0;
  }

  [[noreturn]] static void watch_until_end(int socket) {
    // Out of the application's process group and deaf to the terminal's signals, so that what
    // ends the application does not end its watcher first.
    setpgid(0, 0);
    signal(SIGINT, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    sigset_t children;
    sigemptyset(&children);
    sigaddset(&children, SIGCHLD);
    sigprocmask(SIG_SETMASK, &children, nullptr);
    prctl(PR_SET_NAME, "orvex-watch", 0, 0, 0);
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    if (socket != 3) {
      dup2(socket, 3);
      socket = 3;
    }
    const int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) {
      if (null >= 0 && null != fd) dup2(null, fd);
    }
    syscall(SYS_close_range, 4u, ~0u, 0u);
    const int ended = signalfd(-1, &children, SFD_NONBLOCK | SFD_CLOEXEC);

    for (;;) {
      pollfd fds[2] = {{socket, POLLIN, 0}, {ended, POLLIN, 0}};
      if (poll(fds, ended >= 0 ? 2 : 1, ended >= 0 ? -1 : 100) < 0 && errno != EINTR) break;
      if (ended >= 0 && fds[1].revents) {
        signalfd_siginfo info;
        while (read(ended, &info, sizeof info) > 0) {
        }
      }
      reap_all();
      if (fds[0].revents && !serve(socket)) break;
    }

    // The application is gone: TERM to everything, a second for it to end (what is re-parented
    // to us meanwhile is warned too), then KILL until nothing is left.
    reap_all();
    signal_all(SIGTERM, false);
    warn_newcomers();
    const timespec pause{0, 50'000'000};
    for (int round = 0; round < 20; ++round) {
      reap_all();
      if (!anything_left()) _exit(0);
      nanosleep(&pause, nullptr);
      warn_newcomers();
    }
    const timespec short_pause{0, 10'000'000};
    for (int round = 0; round < 500; ++round) {
      reap_all();
      if (!signal_all(SIGKILL, true)) _exit(0);
      nanosleep(&short_pause, nullptr);
    }
    _exit(0);
  }

  std::mutex mutex_;
  int socket_ = -1;
  bool failed_ = false;
  bool spawns_ = false;
  std::uint64_t generation_ = 0;
  pid_t owner_ = 0;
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
  // Started by the watcher, which is its parent: it reaps the child and keeps its status for us.
  bool by_watcher = false;
  std::uint64_t watcher_generation = 0;
  std::string program;
  std::string mark;
  std::optional<ExitStatus> status;

  /// Reaps the child when it has ended; call with `mutex` held.
  std::optional<ExitStatus> reap_locked() {
    if (status) return status;
    if (by_watcher) {
      pollfd ended{pidfd, POLLIN, 0};
      if (poll(&ended, 1, 0) <= 0 || !(ended.revents & POLLIN)) return std::nullopt;
      auto [state, raw] = ChildWatch::instance().status(pid, watcher_generation);
      if (state == ChildWatch::Ended::running) {
        // Ended but not yet reaped by the watcher; asked again shortly.
        std::this_thread::sleep_for(1ms);
        return std::nullopt;
      }
      if (state == ChildWatch::Ended::lost) {
        // The watcher was killed on its own: the child went to another parent, which took its
        // status. It ended; how is not known.
        report(fmt::format("the exit status of {} (pid {}) is lost: the process watcher ended before it", program,
                           pid));
        raw = SIGKILL;
      }
      status.emplace(raw);
      return status;
    }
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

  /// Sends `sig` to the process itself; call with `mutex` held and no status taken.
  bool send_locked(int sig) {
    if (by_watcher) return syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0;
    return ::kill(pid, sig) == 0;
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
      s->send_locked(SIGKILL);
    }
    if (s->by_watcher) {
      // The watcher reaps it; a child given away on purpose is no longer ended with us.
      ChildWatch::instance().release(s->pid, s->watcher_generation, !allow_kill);
    } else {
      if (!allow_kill) forget_watched(s->pid);
      int raw;
      if (reap_nohang(s->pid, &raw) == 0) {
        Reaper::instance().adopt(s->pid, s->pidfd);
        s->pidfd = -1;
      } else {
        forget_watched(s->pid);
      }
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
  std::string mark;
  if (!options.mark_owner.empty()) {
    if (has_nul(options.mark_owner)) throw Error(fmt::format("spawn {}: the mark holds a NUL byte", program));
    mark = process_mark(options.mark_owner);
    env[kProcessMarkVariable] = mark;
  }
  std::string path = resolve_program(program, env);
  if (options.cwd) {
    struct stat st;
    int err = stat(options.cwd->c_str(), &st) != 0 ? errno : (S_ISDIR(st.st_mode) ? 0 : ENOTDIR);
    if (err) throw Error(fmt::format("spawn {}: working folder {}: {}", program, options.cwd->string(), errno_text(err)));
  }

  auto [in_child, in_parent] = open_stream(options.std_in, true, program);
  auto [out_child, out_parent] = open_stream(options.std_out, false, program);
  auto [err_child, err_parent] = open_stream(options.std_err, false, program);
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

  // Started by the watcher where it can, so that it is an ancestor of everything the child starts.
  ChildWatch::Job job{&path, &options.cwd, &argv, &env_lines, options.group, {-1, -1, -1}};
  const UniqueFd* sides[3] = {&in_child, &out_child, &err_child};
  for (int target = 0; target < 3; ++target) {
    job.streams[target] = *sides[target] ? sides[target]->get() : (fcntl(target, F_GETFD) >= 0 ? target : -1);
  }
  if (std::optional<ChildWatch::Started> started = ChildWatch::instance().start(job)) {
    if (started->error != 0) throw fail(started->error);
    auto state = make_child(started->pid, started->pidfd);
    state->by_watcher = true;
    state->watcher_generation = started->generation;
    return Child(std::move(state), std::move(in_parent), std::move(out_parent), std::move(err_parent));
  }

  SpawnPlan plan;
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
  std::vector<char*> envp;
  for (auto& line : env_lines) envp.push_back(line.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &plan.actions, &plan.attr, args.data(), envp.data());
  if (rc != 0) throw fail(rc);

  ChildWatch::instance().watch(pid, options.group != ProcessGroup::inherit);
  return Child(make_child(pid, open_pidfd(pid)), std::move(in_parent), std::move(out_parent), std::move(err_parent));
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

const std::string& process_start_token() {
  static const std::string token = random_hex(16);
  return token;
}

std::string process_mark(std::string_view owner) { return std::string(owner) + ":" + process_start_token(); }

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
