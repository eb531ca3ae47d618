#include "core/process_signals.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>
#include <thread>

namespace orvex {

using namespace std::chrono_literals;

namespace detail {

namespace {
std::atomic<bool> without_pidfds{false};
}  // namespace

void pretend_kernel_without_pidfds() noexcept { without_pidfds = true; }

int open_pidfd(pid_t pid) noexcept {
  if (without_pidfds.load(std::memory_order_relaxed)) {
    errno = ENOSYS;
    return -1;
  }
#ifdef SYS_pidfd_open
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  return fd >= 0 ? fd : -1;
#else
  errno = ENOSYS;
  return -1;
#endif
}

bool pidfd_signal(int pidfd, int sig) noexcept {
#ifdef SYS_pidfd_send_signal
  return pidfd >= 0 && syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0;
#else
  (void)pidfd;
  (void)sig;
  errno = ENOSYS;
  return false;
#endif
}

bool pidfd_ended(int pidfd) noexcept {
  pollfd ended{pidfd, POLLIN, 0};
  return poll(&ended, 1, 0) > 0 && (ended.revents & (POLLIN | POLLHUP)) != 0;
}

namespace {

/// "/proc/{pid}/stat" into `path` (at least 32 bytes).
void stat_path(pid_t pid, char* path) noexcept {
  std::memcpy(path, "/proc/", 6);
  char digits[12];
  int length = 0;
  for (pid_t rest = pid; rest > 0; rest /= 10) digits[length++] = static_cast<char>('0' + rest % 10);
  int at = 6;
  while (length > 0) path[at++] = digits[--length];
  std::memcpy(path + at, "/stat", 6);
}

/// Parses one decimal field at `*at` and moves past it and the space after it.
bool parse_number(const char*& at, std::uint64_t* value) noexcept {
  if (*at < '0' || *at > '9') return false;
  std::uint64_t number = 0;
  for (; *at >= '0' && *at <= '9'; ++at) number = number * 10 + static_cast<std::uint64_t>(*at - '0');
  if (*at == ' ') ++at;
  *value = number;
  return true;
}

/// Skips one field (which may be negative) and the space after it.
void skip_field(const char*& at) noexcept {
  while (*at != '\0' && *at != ' ') ++at;
  if (*at == ' ') ++at;
}

/// Walks /proc, calling `visit` with each numbered entry; stops when it returns false. The list
/// is read a few entries at a time: /proc lists what exists when each piece is read.
template <class Visit>
void walk_proc(Visit&& visit) noexcept {
  const int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return;
  alignas(8) char entries[512];
  for (;;) {
    const ssize_t n = getdents64(proc, entries, sizeof entries);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
      at += entry->d_reclen;
      pid_t pid = 0;
      const char* name = entry->d_name;
      for (; *name >= '0' && *name <= '9'; ++name) pid = pid * 10 + (*name - '0');
      if (*name != '\0' || pid <= 0) continue;
      if (!visit(pid)) {
        close(proc);
        return;
      }
    }
  }
  close(proc);
}

}  // namespace

void walk_processes(bool (*visit)(pid_t pid, void* context), void* context) noexcept {
  walk_proc([&](pid_t pid) { return visit(pid, context); });
}

long read_small_file(const char* path, char* buffer, std::size_t size) noexcept {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t got;
  do {
    got = read(fd, buffer, size - 1);
  } while (got < 0 && errno == EINTR);
  close(fd);
  if (got < 0) return -1;
  buffer[got] = '\0';
  return static_cast<long>(got);
}

bool read_process_entry(pid_t pid, ProcessEntry* entry) noexcept {
  if (pid <= 0) return false;
  char path[32];
  stat_path(pid, path);
  char stat[512];
  if (read_small_file(path, stat, sizeof stat) <= 0) return false;
  // After the command name's closing parenthesis: state (field 3), parent, group, then field 22
  // the start time.
  const char* close_paren = nullptr;
  for (const char* c = stat; *c; ++c) {
    if (*c == ')') close_paren = c;
  }
  if (!close_paren || close_paren[1] != ' ' || close_paren[2] == '\0' || close_paren[3] != ' ') return false;
  const char* at = close_paren + 4;
  std::uint64_t parent = 0, group = 0, ticks = 0;
  if (*at == '-') return false;
  if (!parse_number(at, &parent)) return false;
  if (*at == '-') skip_field(at);
  else if (!parse_number(at, &group)) return false;
  for (int field = 6; field < 22; ++field) skip_field(at);
  if (!parse_number(at, &ticks)) return false;
  *entry = ProcessEntry{pid, static_cast<pid_t>(parent), static_cast<pid_t>(group), close_paren[2], ticks};
  return true;
}

std::size_t read_process_table(ProcessEntry* out, std::size_t capacity) noexcept {
  std::size_t count = 0;
  walk_proc([&](pid_t pid) {
    if (count < capacity && read_process_entry(pid, &out[count])) ++count;
    return count < capacity;
  });
  return count;
}

void mark_descendants(const ProcessEntry* table, std::size_t count, pid_t root, bool* below,
                      bool (*skip)(pid_t pid, void* context), void* context) noexcept {
  for (std::size_t i = 0; i < count; ++i) below[i] = false;
  auto index_of = [&](pid_t pid) -> long {
    std::size_t low = 0, high = count;
    while (low < high) {
      const std::size_t middle = low + (high - low) / 2;
      if (table[middle].pid == pid) return static_cast<long>(middle);
      if (table[middle].pid < pid) {
        low = middle + 1;
      } else {
        high = middle;
      }
    }
    return -1;
  };
  // Parents usually come first, but ids wrap: passes until nothing more is found.
  for (bool grew = true; grew;) {
    grew = false;
    for (std::size_t i = 0; i < count; ++i) {
      if (below[i]) continue;
      const ProcessEntry& entry = table[i];
      bool parent_below = entry.parent == root;
      if (!parent_below) {
        const long parent = index_of(entry.parent);
        parent_below = parent >= 0 && below[parent];
      }
      if (!parent_below || (skip && skip(entry.pid, context))) continue;
      below[i] = grew = true;
    }
  }
}

namespace {

/// Whether `member` still runs in group `pgid`.
bool in_group(const GroupMember& member, pid_t pgid) noexcept {
  ProcessEntry now;
  return read_process_entry(member.pid, &now) && now.start_ticks == member.start_ticks && now.group == pgid &&
         !now.ended();
}

bool noted(pid_t pid, std::uint64_t start_ticks, const GroupMember* members, std::size_t count) noexcept {
  for (std::size_t i = 0; i < count; ++i) {
    if (members[i].pid == pid && members[i].start_ticks == start_ticks) return true;
  }
  return false;
}

/// Sends `sig` to `member` when it still runs in group `pgid`, and, for one that was not noted,
/// only when `anchored` still holds once the process is held: through a pidfd opened and checked
/// first, or, without pidfds, by its id.
template <class Anchored>
bool signal_member(const GroupMember& member, pid_t pgid, int sig, Anchored&& anchored) noexcept {
  if (member.pid < 2 || member.pid == getpid()) return false;
  const int fd = open_pidfd(member.pid);
  if (fd < 0 && errno != ENOSYS) return false;
  const bool sent = in_group(member, pgid) && anchored() && (fd >= 0 ? pidfd_signal(fd, sig) : kill(member.pid, sig) == 0);
  if (fd >= 0) close(fd);
  return sent;
}

}  // namespace

std::size_t note_group_members(pid_t pgid, GroupMember* out, std::size_t capacity) noexcept {
  std::size_t found = 0;
  if (pgid < 2) return 0;
  walk_proc([&](pid_t pid) {
    ProcessEntry entry;
    if (read_process_entry(pid, &entry) && entry.group == pgid && !entry.ended()) {
      if (found < capacity) out[found] = GroupMember{pid, entry.start_ticks};
      ++found;
    }
    return true;
  });
  return found;
}

bool noted_group_alive(pid_t pgid, const GroupMember* members, std::size_t count) noexcept {
  for (std::size_t i = 0; i < count; ++i) {
    if (in_group(members[i], pgid)) return true;
  }
  return false;
}

bool signal_noted_group(pid_t pgid, const GroupMember* members, std::size_t count, int sig) noexcept {
  if (pgid < 2 || pgid == getpgrp() || count == 0) return false;
  bool any = false;
  // A process that came to the group after the reap is of it only while the group has not been
  // empty since: while a noted member is still in it. So those go first, while the noted members
  // have not been signalled yet.
  if (noted_group_alive(pgid, members, count)) {
    walk_proc([&](pid_t pid) {
      ProcessEntry entry;
      if (!read_process_entry(pid, &entry) || entry.group != pgid || entry.ended() ||
          noted(pid, entry.start_ticks, members, count)) {
        return true;
      }
      any |= signal_member(GroupMember{pid, entry.start_ticks}, pgid, sig,
                           [&] { return noted_group_alive(pgid, members, count); });
      return true;
    });
  }
  for (std::size_t i = 0; i < count; ++i) any |= signal_member(members[i], pgid, sig, [] { return true; });
  return any;
}

bool signal_if_same(pid_t pid, std::uint64_t start_ticks, int sig) noexcept {
  if (pid < 2) return false;
  const int fd = open_pidfd(pid);
  if (fd < 0) {
    if (errno != ENOSYS) return false;
    ProcessEntry now;
    return read_process_entry(pid, &now) && now.start_ticks == start_ticks && kill(pid, sig) == 0;
  }
  // The pidfd holds the process it was opened for: checked once, it is the one signalled.
  ProcessEntry now;
  const bool same = read_process_entry(pid, &now) && now.start_ticks == start_ticks;
  const bool sent = same && pidfd_signal(fd, sig);
  close(fd);
  return sent;
}

}  // namespace detail

bool process_group_alive(pid_t pgid) {
  if (pgid <= 1) return false;
  if (killpg(pgid, 0) != 0 && errno == ESRCH) return false;
  bool alive = false;
  detail::walk_proc([&](pid_t pid) {
    detail::ProcessEntry entry;
    if (detail::read_process_entry(pid, &entry) && entry.group == pgid && !entry.ended()) alive = true;
    return !alive;
  });
  return alive;
}

bool process_running(pid_t pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  detail::ProcessEntry entry;
  if (!detail::read_process_entry(pid, &entry)) return ::kill(pid, 0) == 0 || errno == EPERM;
  return !entry.ended();
}

GroupStop detail::stop_held_process(pid_t pid, int pidfd, bool with_group, std::chrono::milliseconds grace,
                                   std::chrono::milliseconds kill_grace, const Clock& clock) {
  if (pid < 2 || pid == getpid()) return GroupStop::not_signalled;
  with_group = with_group && pid != getpgrp();
  auto signal_leader = [&](int sig) { return pidfd >= 0 ? pidfd_signal(pidfd, sig) : ::kill(pid, sig) == 0; };
  auto leader_ended = [&] { return pidfd >= 0 ? pidfd_ended(pidfd) : !process_running(pid); };
  auto group_alive = [&] { return with_group && process_group_alive(pid); };
  // The group id is the leader's while the leader has not ended (it cannot have been reaped);
  // after that, only while a member of it lives.
  const bool group_sent = with_group && !leader_ended() && killpg(pid, SIGTERM) == 0;
  const bool leader_sent = signal_leader(SIGTERM);
  if (!group_sent && !leader_sent) return GroupStop::not_signalled;
  auto gone_within = [&](std::chrono::milliseconds wait) {
    const auto deadline = clock.steady_now() + wait;
    for (;;) {
      if (leader_ended() && !group_alive()) return true;
      if (clock.steady_now() >= deadline) return false;
      std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(deadline - clock.steady_now(), 10ms));
    }
  };
  if (gone_within(grace)) return GroupStop::ended;
  if (group_alive()) killpg(pid, SIGKILL);
  signal_leader(SIGKILL);
  return gone_within(kill_grace) ? GroupStop::killed : GroupStop::survived;
}

GroupStop stop_process_group(pid_t leader, std::chrono::milliseconds grace, std::chrono::milliseconds kill_grace,
                             const Clock& clock) {
  if (leader < 2 || leader == getpid() || leader == getpgrp()) return GroupStop::not_signalled;
  // The leader is held by a pidfd from here on, so a process that takes its id later is never
  // signalled.
  const int pidfd = detail::open_pidfd(leader);
  if (pidfd < 0 && errno != ENOSYS) return GroupStop::not_signalled;
  const GroupStop stop = detail::stop_held_process(leader, pidfd, true, grace, kill_grace, clock);
  if (pidfd >= 0) close(pidfd);
  return stop;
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

}  // namespace orvex
