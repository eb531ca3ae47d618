#include "core/child_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "core/process.h"
#include "core/process_signals.h"

namespace orvex::detail {

pid_t reap_nohang(pid_t pid, int* status) {
  pid_t r;
  do {
    r = waitpid(pid, status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  return r;
}

namespace {

/// The application's umask, read without changing it (umask() would set it for every thread
/// for a moment). Owner-only when it cannot be read.
mode_t current_umask() {
  char text[4096];
  if (read_small_file("/proc/self/status", text, sizeof text) <= 0) return 077;
  const char* line = std::strstr(text, "\nUmask:");
  if (!line) return 077;
  const char* at = line + 7;
  while (*at == ' ' || *at == '\t') ++at;
  mode_t mask = 0;
  int digits = 0;
  for (; *at >= '0' && *at <= '7'; ++at, ++digits) mask = static_cast<mode_t>(mask * 8 + (*at - '0'));
  return digits > 0 ? (mask & 0777) : 077;
}

// ---- The background reaper -------------------------------------------------------------------

/// Waits for children whose handles went away. One thread, started on first use, sleeping in
/// poll() on the pidfds of its children (or checking every 50 ms where pidfds are missing).
class Reaper {
 public:
  static Reaper& instance() {
    static Reaper* reaper = new Reaper;  // never destroyed: children may outlive static teardown
    return *reaper;
  }

  /// Takes over `pid` and `pidfd` (which may be -1); with `watched`, the watcher is told when it
  /// has been reaped.
  void adopt(pid_t pid, int pidfd, bool watched) {
    std::lock_guard lock(mutex_);
    children_.push_back({pid, pidfd, watched});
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
    bool watched;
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
          if (c.watched) reaped.push_back(c.pid);
          return true;
        });
      }
      for (pid_t pid : reaped) watcher_forget(pid);
    }
  }

  std::mutex mutex_;
  std::vector<Entry> children_;
  int wake_;
  bool started_ = false;
};

// ---- The watcher ---------------------------------------------------------------------------------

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

/// The watcher's answer to a start or a status request, or a child's end told unasked (state
/// kEnded, value its pid).
struct WatchReply {
  std::int32_t state = 0;
  std::int32_t value = 0;
  std::int32_t status = 0;
};

/// Both sides of the watcher. The application's side is an object guarded by a mutex; the
/// watcher's side runs in the forked process on static memory, with async-signal-safe calls only
/// (a process with threads may be forked only so), and starts a child with clone (sharing its
/// memory until the exec) as posix_spawn does. It reaps by id, never with waitpid(-1), so that a
/// child the application still holds is left a zombie.
class ChildWatch {
 public:
  static ChildWatch& instance() {
    static ChildWatch* watch = new ChildWatch;  // never destroyed: the socket must close only at exit
    return *watch;
  }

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

  std::optional<WatchedStart> start(const WatchedStartJob& job) {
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
      return WatchedStart{.error = E2BIG};
    }
    const int cwd = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct Closer {
      int fd;
      ~Closer() {
        if (fd >= 0) close(fd);
      }
    } cwd_closer{cwd};
    const mode_t mask = current_umask();

    std::lock_guard lock(mutex_);
    own_socket_locked();
    // A watcher found gone when the request is sent is replaced once.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (socket_ < 0 && !start_locked()) return std::nullopt;
      if (!spawns_) return std::nullopt;
      const std::uint64_t generation = generation_;
      std::optional<WatchedStart> started = request_start_locked(job, payload, cwd, mask);
      if (started || generation_ == generation) return started;
    }
    return std::nullopt;
  }

  std::pair<WatchedEnd, int> status(pid_t pid, std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    own_socket_locked();
    if (generation == generation_ && socket_ >= 0) {
      WatchRequest request;
      request.op = kStatus;
      request.pid = pid;
      if (send_locked(&request, sizeof request)) {
        if (std::optional<WatchReply> reply = receive_locked(nullptr)) {
          if (reply->state == kRunning) return {WatchedEnd::running, 0};
          if (reply->state == kExited) {
            ended_.erase({generation, pid});
            return {WatchedEnd::exited, reply->status};
          }
        }
      }
    }
    // The watcher is gone: the end it told us before it went is all there is.
    if (auto told = ended_.find({generation, pid}); told != ended_.end()) {
      const int raw = told->second;
      ended_.erase(told);
      return {WatchedEnd::exited_unheld, raw};
    }
    return {WatchedEnd::lost, 0};
  }

  bool holds(std::uint64_t generation) { return watcher(generation) != 0; }

  pid_t watcher(std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    own_socket_locked();
    const bool runs = generation == generation_ && socket_ >= 0 && watcher_pidfd_ >= 0 && !pidfd_ended(watcher_pidfd_);
    return runs ? watcher_pid_ : 0;
  }

  void release(pid_t pid, std::uint64_t generation, bool detach) {
    std::lock_guard lock(mutex_);
    own_socket_locked();
    ended_.erase({generation, pid});
    if (socket_ < 0 || generation != generation_) return;
    WatchRequest request;
    request.op = detach ? kDetach : kRelease;
    request.pid = pid;
    send_locked(&request, sizeof request);
  }

 private:
  static constexpr std::int32_t kGroup = 1, kProcess = 2, kForget = 3, kSpawn = 4, kStatus = 5, kRelease = 6,
                                kDetach = 7;
  static constexpr std::int32_t kStarted = 0, kFailed = 1, kStartedHere = 2, kRunning = 3, kExited = 4, kUnknown = 5,
                                kEnded = 6;
  static constexpr std::size_t kSlots = 8192;
  static constexpr std::size_t kPayloadBytes = 4u << 20;
  static constexpr std::size_t kMaxStrings = 1u << 16;
  static constexpr std::size_t kPacketBytes = 32u << 10;
  static constexpr std::size_t kTable = 16384;
  static constexpr std::size_t kMaxWarned = 4096;
  /// The most descriptors one packet carries: a start's three streams and its working folder.
  static constexpr int kMaxPassed = 4;

  struct Slot {
    std::int32_t pid;
    bool group;     // ended with its group
    bool ours;      // started by the watcher (a clone child, reaped only once released)
    bool released;  // nobody holds a handle to it
    bool detached;  // not ended with us
    bool exited;
    int status;
    // A child the application started itself: its start time when it was reported, by which it
    // is told from a process that got its id later (0: unknown, never signalled).
    std::uint64_t ticks;
  };

  /// A member of the group of a child the application started itself, noted while the child
  /// still held the group's id.
  struct ReportedMember {
    pid_t pgid;
    GroupMember member;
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

  /// A process below the watcher, as one scan saw it.
  struct Member {
    pid_t pid;
    std::uint64_t ticks;
  };

  // ---- one packet over the socket, on either side (async-signal-safe calls only) ----

  static ssize_t send_packet(int socket, const void* data, std::size_t size, const int* fds, int count,
                             int flags = 0) {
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
      sent = ::sendmsg(socket, &message, MSG_NOSIGNAL | flags);
    } while (sent < 0 && errno == EINTR);
    return sent;
  }

  /// Receives one packet of up to `size` bytes into `data`, and the descriptors it carries into
  /// `fds` (`*count` of them; those past `capacity` are closed); the recvmsg result.
  static ssize_t receive_packet(int socket, void* data, std::size_t size, int* fds, int capacity, int* count,
                                int flags = 0) {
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
      got = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC | flags);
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
  static inline ProcessEntry table_[kTable] = {};
  static inline bool below_[kTable] = {};
  static inline Member members_[kTable] = {};
  static inline Member warned_[kMaxWarned] = {};
  static inline char children_text_[64 * 1024] = {};
  static inline std::size_t warned_count_ = 0;
  static inline ReportedMember reported_[kTable] = {};
  static inline std::size_t reported_count_ = 0;
  static inline GroupMember scratch_[kTable] = {};

  // ---- the application's side ----

  std::optional<WatchedStart> request_start_locked(const WatchedStartJob& job, const std::string& payload, int cwd,
                                                   mode_t mask) {
    WatchRequest request;
    request.op = kSpawn;
    request.group = job.group;
    request.pgid = getpgrp();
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
      return WatchedStart{.error = reply->value};
    }
    return WatchedStart{reply->value, pidfd, generation_, 0};
  }

  bool send_locked(const void* data, std::size_t size, const int* fds = nullptr, int count = 0) {
    const ssize_t sent = send_packet(socket_, data, size, fds, count);
    if (sent == static_cast<ssize_t>(size)) return true;
    if (sent < 0 && (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN)) lost_locked();
    return false;
  }

  /// Keeps a child's end the watcher told unasked.
  void keep_told_locked(const WatchReply& told) { ended_[{generation_, told.value}] = told.status; }

  /// The answer to the request just sent; the ends told unasked before it are kept.
  std::optional<WatchReply> receive_locked(int* pidfd) {
    for (;;) {
      WatchReply reply;
      int count = 0;
      const ssize_t got = receive_packet(socket_, &reply, sizeof reply, pidfd, pidfd ? 1 : 0, &count);
      if (got != static_cast<ssize_t>(sizeof reply)) {
        if (pidfd && count > 0) close(*pidfd);
        lost_locked();
        return std::nullopt;
      }
      if (reply.state != kEnded) return reply;
      keep_told_locked(reply);
    }
  }

  /// A process forked from ours without an exec shares our socket: it gets a watcher of its own.
  void own_socket_locked() {
    if (owner_ == getpid()) return;
    if (socket_ >= 0) close(socket_);
    if (watcher_pidfd_ >= 0) close(watcher_pidfd_);
    socket_ = -1;
    watcher_pidfd_ = -1;
    failed_ = false;
    ended_.clear();
    ++generation_;
    owner_ = getpid();
  }

  /// The watcher is gone (killed on its own): its children were re-parented and are nobody's to
  /// wait for now. What it told before it went is read to the end; the next start makes a new one.
  void lost_locked() {
    if (socket_ >= 0) {
      for (;;) {
        WatchReply told;
        int count = 0;
        int fd = -1;
        const ssize_t got = receive_packet(socket_, &told, sizeof told, &fd, 1, &count, MSG_DONTWAIT);
        if (count > 0) close(fd);
        if (got <= 0) break;
        if (got == static_cast<ssize_t>(sizeof told) && told.state == kEnded) keep_told_locked(told);
      }
      close(socket_);
    }
    if (watcher_pidfd_ >= 0) close(watcher_pidfd_);
    socket_ = -1;
    watcher_pidfd_ = -1;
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
    const int probe = open_pidfd(getpid());
    spawns_ = probe >= 0;
    if (probe >= 0) close(probe);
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
    watcher_pid_ = pid;
    watcher_pidfd_ = open_pidfd(pid);
    Reaper::instance().adopt(pid, open_pidfd(pid), false);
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

  static void reply(int socket, std::int32_t state, std::int32_t value, std::int32_t status = 0, int fd = -1) {
    const WatchReply answer{state, value, status};
    send_packet(socket, &answer, sizeof answer, &fd, fd >= 0 ? 1 : 0);
  }

  /// The wait status of a child from what waitid reported.
  static int wait_status(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) return (info.si_status & 0xff) << 8;
    if (info.si_code == CLD_DUMPED) return (info.si_status & 0x7f) | 0x80;
    return info.si_status & 0x7f;
  }

  /// Reaps `pid`, a child that has ended, unless the application still holds it; false then.
  static bool reap_if_unheld(pid_t pid) {
    Slot* slot = find(pid, true);
    if (slot && !slot->released) return false;
    while (waitpid(pid, nullptr, WNOHANG | __WALL) < 0 && errno == EINTR) {
    }
    if (slot) drop(slot);
    return true;
  }

  /// Our children that have ended, into `out`: from the kernel's list of our children, or from
  /// the whole process table where that list is missing. Their number.
  static std::size_t ended_children(pid_t* out, std::size_t capacity) {
    const pid_t self = getpid();
    char path[64] = "/proc/self/task/";
    std::size_t at = 16;
    char digits[12];
    int length = 0;
    for (pid_t rest = self; rest > 0; rest /= 10) digits[length++] = static_cast<char>('0' + rest % 10);
    while (length > 0) path[at++] = digits[--length];
    std::memcpy(path + at, "/children", 10);
    std::size_t found = 0;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      std::size_t held = 0;
      for (ssize_t got; held + 1 < sizeof children_text_ &&
                        (got = read(fd, children_text_ + held, sizeof children_text_ - 1 - held)) != 0;) {
        if (got < 0) {
          if (errno == EINTR) continue;
          break;
        }
        held += static_cast<std::size_t>(got);
      }
      close(fd);
      children_text_[held] = '\0';
      for (const char* c = children_text_; *c && found < capacity;) {
        pid_t pid = 0;
        for (; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + (*c - '0');
        while (*c == ' ' || *c == '\n') ++c;
        ProcessEntry entry;
        if (pid > 0 && read_process_entry(pid, &entry) && entry.ended()) out[found++] = pid;
      }
      return found;
    }
    const std::size_t count = read_process_table(table_, kTable);
    for (std::size_t i = 0; i < count && found < capacity; ++i) {
      if (table_[i].parent == self && table_[i].ended()) out[found++] = table_[i].pid;
    }
    return found;
  }

  /// Reaps every child that has ended and that the application does not hold: the processes
  /// re-parented to us and the children it let go.
  static void reap_unheld() {
    for (;;) {
      siginfo_t info{};
      if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT | __WALL) != 0 || info.si_pid <= 0) return;
      if (!reap_if_unheld(info.si_pid)) break;
    }
    // A child still held is first in line: the others that ended are found by id.
    static pid_t ended[kTable];
    const std::size_t count = ended_children(ended, kTable);
    for (std::size_t i = 0; i < count; ++i) reap_if_unheld(ended[i]);
  }

  /// Whether a child we started has ended, noting its status without reaping it.
  static bool note_end(Slot& slot) {
    if (slot.exited) return true;
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(slot.pid), &info, WEXITED | WNOHANG | WNOWAIT | __WALL) != 0 ||
        info.si_pid != slot.pid) {
      return false;
    }
    slot.exited = true;
    slot.status = wait_status(info);
    return true;
  }

  static void reap_slot(const Slot& slot) {
    while (waitpid(slot.pid, nullptr, __WALL) < 0 && errno == EINTR) {
    }
  }

  /// Looks at each child we started that was running: one that has ended is reaped when nobody
  /// holds it, else kept, and its status told to the application at once (`socket` >= 0), so that
  /// it is not lost should the watcher be killed before it is asked for.
  static void note_ended_children(int socket) {
    for (std::size_t i = used_; i-- > 0;) {
      Slot& slot = slots_[i];
      if (!slot.ours || slot.exited || !note_end(slot)) continue;
      if (slot.released) {
        reap_slot(slot);
        drop(&slot);
      } else if (socket >= 0) {
        const WatchReply told{kEnded, slot.pid, slot.status};
        send_packet(socket, &told, sizeof told, nullptr, 0, MSG_DONTWAIT);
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
    } else if (plan_.group == static_cast<int>(ProcessGroup::new_session) ||
               plan_.group == static_cast<int>(ProcessGroup::terminal_session)) {
      if (setsid() < 0) failed = errno;
    } else if (setpgid(0, plan_.pgid) != 0) {
      failed = errno;
    }
    // The application's umask, set here in the child only.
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
    // The new session's controlling terminal: its standard input.
    if (!failed && plan_.group == static_cast<int>(ProcessGroup::terminal_session) && ioctl(0, TIOCSCTTY, 0) != 0) {
      failed = errno;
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
    plan_.umask = static_cast<mode_t>(request.umask & 0777);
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
      while (waitpid(pid, nullptr, __WALL) < 0 && errno == EINTR) {
      }
      reply(socket, kFailed, failed);
      return true;
    }
    const int pidfd = open_pidfd(pid);
    if (pidfd < 0) {
      const int failed = errno;
      kill(pid, SIGKILL);
      while (waitpid(pid, nullptr, __WALL) < 0 && errno == EINTR) {
      }
      reply(socket, kFailed, failed);
      return true;
    }
    slots_[used_++] =
        Slot{pid, request.group != static_cast<int>(ProcessGroup::inherit), true, false, false, false, 0, 0};
    reply(socket, kStarted, pid, 0, pidfd);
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
            ProcessEntry entry;
            const std::uint64_t ticks = read_process_entry(request.pid, &entry) ? entry.start_ticks : 0;
            slots_[used_++] = Slot{request.pid, request.op == kGroup, false, false, false, false, 0, ticks};
          }
          break;
        case kForget:
          if (Slot* slot = find(request.pid, false)) drop(slot);
          break;
        case kSpawn:
          more = serve_start(socket, request, fds, count);
          break;
        case kStatus: {
          Slot* slot = find(request.pid, true);
          if (!slot || slot->released) {
            reply(socket, kUnknown, 0);
          } else if (!note_end(*slot)) {
            reply(socket, kRunning, 0);
          } else {
            // Taken: the application no longer signals the child by its id. Reaped before the
            // answer, so that the id is free once the application has the status.
            const Slot taken = *slot;
            reap_slot(taken);
            drop(slot);
            reply(socket, kExited, taken.pid, taken.status);
          }
          break;
        }
        case kRelease:
        case kDetach:
          if (Slot* slot = find(request.pid, true)) {
            slot->released = true;
            slot->detached = request.op == kDetach;
            if (note_end(*slot)) {
              reap_slot(*slot);
              drop(slot);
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

  static bool given_away(pid_t pid, void*) {
    const Slot* slot = find(pid, true);
    return slot && slot->detached;
  }

  /// Every live process below the watcher (its children and all their descendants, however often
  /// they moved), less a child given away with what it started, into members_; their number.
  static std::size_t processes_below() {
    std::size_t count = read_process_table(table_, kTable);
    // /proc lists processes by ascending id; should it not, the search needs it so.
    for (std::size_t i = 1; i < count; ++i) {
      if (table_[i - 1].pid >= table_[i].pid) {
        count = i;
        break;
      }
    }
    mark_descendants(table_, count, getpid(), below_, given_away, nullptr);
    std::size_t found = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (below_[i] && !table_[i].ended()) members_[found++] = Member{table_[i].pid, table_[i].start_ticks};
    }
    return found;
  }

  static bool warned(const Member& member) {
    for (std::size_t i = 0; i < warned_count_; ++i) {
      if (warned_[i].pid == member.pid && warned_[i].ticks == member.ticks) return true;
    }
    return false;
  }

  /// Sends `sig` to each process of `members` (and to the group a child of ours leads, which
  /// stays reserved while we have not reaped it); with SIGTERM only once to each.
  static void signal_below(std::size_t count, int sig) {
    const pid_t self = getpid();
    for (std::size_t i = 0; i < count; ++i) {
      const Member& member = members_[i];
      if (sig == SIGTERM) {
        if (warned(member)) continue;
        if (warned_count_ < kMaxWarned) warned_[warned_count_++] = member;
      }
      ProcessEntry entry;
      if (read_process_entry(member.pid, &entry) && entry.start_ticks == member.ticks && entry.parent == self &&
          entry.group == member.pid) {
        kill(-member.pid, sig);
      }
      signal_if_same(member.pid, member.ticks, sig);
    }
  }

  /// The noted members of group `pgid` of a reported child, into scratch_; their number.
  static std::size_t reported_members(pid_t pgid) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < reported_count_; ++i) {
      if (reported_[i].pgid == pgid) scratch_[count++] = reported_[i].member;
    }
    return count;
  }

  static void forget_reported_group(pid_t pgid) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < reported_count_; ++i) {
      if (reported_[i].pgid != pgid) reported_[kept++] = reported_[i];
    }
    reported_count_ = kept;
  }

  /// Notes again the members of group `pgid`, whose leader (started at `ticks`) holds its id. The
  /// notes are kept only when it still does after the look: the leader is not our child, so
  /// whoever reaps it (init) may free the id meanwhile, and a stranger take it as the leader of
  /// a group of its own. False when it did not.
  static bool note_reported_group(pid_t pgid, std::uint64_t ticks) {
    const std::size_t found = std::min(note_group_members(pgid, scratch_, kTable), kTable);
    ProcessEntry leader;
    if (!read_process_entry(pgid, &leader) || leader.start_ticks != ticks) return false;
    forget_reported_group(pgid);
    for (std::size_t i = 0; i < found && reported_count_ < kTable; ++i) reported_[reported_count_++] = {pgid, scratch_[i]};
    return true;
  }

  /// Signals the children the application started itself and reported, and their groups, by the
  /// rule of core/process_signals.h, since without pidfds there are only their ids: a child only
  /// while its id is still the process reported (its start time), its group through the members
  /// noted while its leader, even ended, holds the id (until it is reaped, by init now), and what
  /// is left of the group after that through the members noted last. A child whose process is gone
  /// and whose group has no noted member left is forgotten: its ids may be anyone's now. True
  /// when any of them was there.
  static bool signal_reported(int sig) {
    bool any = false;
    for (std::size_t i = used_; i-- > 0;) {
      Slot& slot = slots_[i];
      if (slot.ours || slot.detached) continue;
      ProcessEntry entry;
      if (slot.ticks != 0 && read_process_entry(slot.pid, &entry) && entry.start_ticks == slot.ticks) {
        any = true;
        // The group member by member as noted, never by its id, which the leader may give up
        // between this look and the signal.
        if (slot.group && entry.group == slot.pid && note_reported_group(slot.pid, slot.ticks)) {
          signal_noted_group(slot.pid, scratch_, reported_members(slot.pid), sig);
        }
        if (!entry.ended()) signal_if_same(slot.pid, slot.ticks, sig);
        continue;
      }
      const pid_t pgid = slot.pid;
      const std::size_t noted = slot.group ? reported_members(pgid) : 0;
      if (noted > 0 && noted_group_alive(pgid, scratch_, noted)) {
        any = true;
        signal_noted_group(pgid, scratch_, noted, sig);
        continue;
      }
      if (slot.group) forget_reported_group(pgid);
      drop(&slot);
    }
    return any;
  }

  static std::int64_t now_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
  }

  /// Appends `text` to `line` at `*at` (bounded by `size`).
  static void append(char* line, std::size_t size, std::size_t* at, const char* text) {
    for (; *text && *at + 1 < size; ++text) line[(*at)++] = *text;
  }
  static void append_number(char* line, std::size_t size, std::size_t* at, std::uint64_t number) {
    char digits[24];
    int length = 0;
    do {
      digits[length++] = static_cast<char>('0' + number % 10);
      number /= 10;
    } while (number > 0);
    while (length > 0 && *at + 1 < size) line[(*at)++] = digits[--length];
  }

  /// One line on standard error naming what could not be ended.
  static void report_left(std::size_t count) {
    char line[1024];
    std::size_t at = 0;
    append(line, sizeof line, &at, "orvex-desktop: the process watcher could not end ");
    append_number(line, sizeof line, &at, count);
    append(line, sizeof line, &at, " process(es) left after the application ended:");
    for (std::size_t i = 0; i < count && at + 16 < sizeof line; ++i) {
      append(line, sizeof line, &at, " ");
      append_number(line, sizeof line, &at, static_cast<std::uint64_t>(members_[i].pid));
    }
    line[at++] = '\n';
    [[maybe_unused]] auto written = write(2, line, at);
  }

  /// The application is gone: ends everything below the watcher and returns when nothing has
  /// been left for a while. TERM once to each process, KILL after a second to all that is left,
  /// scanning every 10 ms, since what is killed may have started another meanwhile (which is then
  /// re-parented to us, or still below its parent).
  [[noreturn]] static void end_everything() {
    constexpr std::int64_t kTermGraceMs = 1000, kQuietMs = 50, kLimitMs = 10'000;
    constexpr int kQuietScans = 5;
    for (std::size_t i = 0; i < used_; ++i) slots_[i].released = true;
    const std::int64_t start = now_ms();
    std::int64_t last_seen = start;
    int quiet_scans = 0;
    const timespec pause{0, 10'000'000};
    for (;;) {
      int status;
      // A child reaped was below until just now: what it started may have moved past the scan
      // (a process that keeps moving to a fresh pid), so the scan does not count as quiet.
      bool reaped_any = false;
      for (pid_t reaped; (reaped = waitpid(-1, &status, WNOHANG | __WALL)) > 0;) {
        reaped_any = true;
        if (Slot* slot = find(reaped, true)) drop(slot);
      }
      const std::int64_t now = now_ms();
      const int sig = now - start < kTermGraceMs ? SIGTERM : SIGKILL;
      const std::size_t count = processes_below();
      signal_below(count, sig);
      const bool reported = signal_reported(sig);
      if (count == 0 && !reported && !reaped_any) {
        if (++quiet_scans >= kQuietScans && now - last_seen >= kQuietMs) _exit(0);
      } else {
        quiet_scans = 0;
        last_seen = now;
      }
      if (now - start >= kLimitMs) {
        report_left(count);
        _exit(1);
      }
      nanosleep(&pause, nullptr);
    }
  }

  [[noreturn]] static void watch_until_end(int socket) {
    // Out of the application's process group and deaf to the terminal's signals, so that what
    // ends the application does not end its watcher first.
    setpgid(0, 0);
    signal(SIGINT, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    sigset_t ends;
    sigemptyset(&ends);
    sigaddset(&ends, SIGCHLD);
    sigprocmask(SIG_SETMASK, &ends, nullptr);
    prctl(PR_SET_NAME, "orvex-watch", 0, 0, 0);
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    if (socket != 3) {
      dup2(socket, 3);
      socket = 3;
    }
    // Standard error stays the application's, for the line on what could not be ended.
    const int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 2; ++fd) {
      if (null >= 0 && null != fd) dup2(null, fd);
    }
    if (fcntl(2, F_GETFD) < 0 && null >= 0) dup2(null, 2);
    syscall(SYS_close_range, 4u, ~0u, 0u);
    const int ended = signalfd(-1, &ends, SFD_NONBLOCK | SFD_CLOEXEC);

    for (;;) {
      pollfd fds[2] = {{socket, POLLIN, 0}, {ended, POLLIN, 0}};
      if (poll(fds, ended >= 0 ? 2 : 1, ended >= 0 ? -1 : 100) < 0 && errno != EINTR) break;
      if (ended >= 0 && fds[1].revents) {
        signalfd_siginfo info;
        while (read(ended, &info, sizeof info) > 0) {
        }
      }
      reap_unheld();
      note_ended_children(socket);
      if (fds[0].revents && !serve(socket)) break;
    }
    close(socket);
    end_everything();
  }

  std::mutex mutex_;
  int socket_ = -1;
  pid_t watcher_pid_ = 0;
  int watcher_pidfd_ = -1;
  bool failed_ = false;
  bool spawns_ = false;
  std::uint64_t generation_ = 0;
  pid_t owner_ = 0;
  /// Ends the watcher told unasked, by generation and pid: a status still to be claimed.
  std::map<std::pair<std::uint64_t, pid_t>, int> ended_;
};

}  // namespace

std::optional<WatchedStart> watcher_start(const WatchedStartJob& job) { return ChildWatch::instance().start(job); }

std::pair<WatchedEnd, int> watcher_status(pid_t pid, std::uint64_t generation) {
  return ChildWatch::instance().status(pid, generation);
}

bool watcher_holds(std::uint64_t generation) { return ChildWatch::instance().holds(generation); }

void watcher_release(pid_t pid, std::uint64_t generation, bool detach) {
  ChildWatch::instance().release(pid, generation, detach);
}

void watcher_watch(pid_t pid, bool group) { ChildWatch::instance().watch(pid, group); }

void watcher_forget(pid_t pid) { ChildWatch::instance().forget(pid); }

void reap_in_background(pid_t pid, int pidfd) { Reaper::instance().adopt(pid, pidfd, true); }

}  // namespace orvex::detail
