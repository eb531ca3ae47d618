// Signalling processes and process groups, and reading the process table: what the kit's child
// handles, its watcher and the records of left-behind processes use to end a process without
// ever reaching another that came to have the same id.
//
// Trust rules. A process id alone names a process only while that process exists: once its
// parent has reaped it the id is free and the kernel may give it to anyone, and so is a group id
// once its last member has gone. So a process we did not start is signalled through a pidfd
// opened once and checked (its start time) before the signal, which can never reach a later
// process; a group is signalled only while a member of it lives, and the ids below 2, our own
// process and our own group never are. A child of ours is signalled through the pidfd its handle
// holds (core/process.h), and its group by id only while its leader is not yet reaped.
//
// A group whose leader has been reaped is signalled only as the group it was, by this rule.
// While the leader is still unreaped its id is still the group's, so every process of the group
// then is of it: those are noted (id and start time, note_group_members). Later, a noted member
// is signalled while it still runs in the group, through a pidfd checked against its start time
// and group. Any other process of the group (one a member started after the reap) is signalled
// only while a noted member still runs in the group, checked after that process is held by its
// pidfd: the group has then never been empty since the reap, so its id was never free and no
// later group can have it. Once no noted member is left in it, nothing of the group is signalled
// (what a member started and outlived it is left to the watcher's end), and a group that was
// empty at the reap is never signalled again: a later group that took the id, even one of a
// child of ours, cannot be told from it by its id. Start times count in clock ticks, so a noted
// member's id given within the same tick to a new process is not told apart; a noted member that
// left the group and joined a later one of the same id (which it could signal itself) is taken
// for the old group. Without pidfds (kernels before 5.3) a bare id is signalled, as soon after it
// was read and checked as possible.
//
// The process table readers use only async-signal-safe calls and no allocation, so that the
// watcher (a process forked from one with threads) can use them too.
//
// Thread safety: every function is safe from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/clock.h"

namespace orvex {

/// True when some process of group `pgid` is alive: a member that is not a zombie waiting to be
/// reaped. A group whose only member left is its reaped-not-yet leader is empty.
bool process_group_alive(pid_t pgid);

/// True when process `pid` exists and is not a zombie waiting to be reaped (one we may not
/// signal counts as existing).
bool process_running(pid_t pid);

/// Sends SIGTERM to every listed process group, waits until all are empty or `grace` passed on
/// `clock`, then sends SIGKILL to each group that still has a live member. Ids <= 1 and the
/// caller's own group are ignored. Returns the ids that needed SIGKILL.
std::vector<pid_t> terminate_process_groups(const std::vector<pid_t>& pgids,
                                            std::chrono::milliseconds grace = std::chrono::milliseconds(500),
                                            const Clock& clock = SystemClock::instance());

/// How stop_process_group ended.
enum class GroupStop {
  not_signalled,  ///< SIGTERM could not be sent (no such process, or not ours to signal)
  ended,          ///< the leader ended and its group emptied within the grace after SIGTERM
  killed,         ///< SIGKILL was needed, and the leader and its group are gone
  survived,       ///< something of the group still ran after the SIGKILL grace
};

/// Ends a helper we know only by its process id (one recorded in a file, or a detached child)
/// together with the process group it leads: SIGTERM to the leader (through a pidfd, so only the
/// process that had the id when the call began) and to its group, a wait of up to `grace` on
/// `clock` until the leader has ended and the group has no live member, then SIGKILL to what is
/// left and a wait of up to `kill_grace`. Ids below 2, our own process and our own group are
/// never signalled. A leader that has ended but is not reaped yet counts as ended.
GroupStop stop_process_group(pid_t leader, std::chrono::milliseconds grace,
                             std::chrono::milliseconds kill_grace = std::chrono::milliseconds(0),
                             const Clock& clock = SystemClock::instance());

namespace detail {

/// A pidfd for `pid` (close-on-exec), or -1 with errno (ENOSYS where the kernel has none).
/// Async-signal-safe.
int open_pidfd(pid_t pid) noexcept;

/// From now on open_pidfd fails with ENOSYS in this process and in what it forks, as on a kernel
/// without pidfds: for tests of the kit's way without them, on any kernel.
void pretend_kernel_without_pidfds() noexcept;

/// Sends `sig` through `pidfd`; true when sent. Async-signal-safe.
bool pidfd_signal(int pidfd, int sig) noexcept;

/// True once the process of `pidfd` has ended (it may still wait to be reaped). Never blocks.
bool pidfd_ended(int pidfd) noexcept;

/// Reads up to `size` - 1 bytes of the file at `path` (a small one of /proc) into `buffer`,
/// ended by a NUL; the count, or -1 when it cannot be read. Async-signal-safe.
long read_small_file(const char* path, char* buffer, std::size_t size) noexcept;

/// One line of the process table, from /proc/{pid}/stat.
struct ProcessEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  pid_t group = 0;
  char state = '?';  ///< 'Z' or 'X' for a process that has ended
  std::uint64_t start_ticks = 0;

  bool ended() const { return state == 'Z' || state == 'X'; }
};

/// Reads the entry of process `pid`; false when it is gone or cannot be read. Async-signal-safe.
bool read_process_entry(pid_t pid, ProcessEntry* entry) noexcept;

/// Calls `visit(pid, context)` for each process of /proc in ascending order of id, reading the
/// list a few entries at a time, so that a process started meanwhile with a higher id is visited
/// too (one that keeps moving to a fresh pid is caught up with); stops when `visit` returns
/// false. Async-signal-safe.
void walk_processes(bool (*visit)(pid_t pid, void* context), void* context) noexcept;

/// Reads every process of /proc into `out` (at most `capacity`), in ascending order of id;
/// returns how many. Async-signal-safe, no allocation.
std::size_t read_process_table(ProcessEntry* out, std::size_t capacity) noexcept;

/// stop_process_group for a process already held by `pidfd` (-1 where the kernel has none),
/// checked by the caller to be the one meant: its group too when `with_group` and it leads one.
/// The caller keeps `pidfd`.
GroupStop stop_held_process(pid_t pid, int pidfd, bool with_group, std::chrono::milliseconds grace,
                            std::chrono::milliseconds kill_grace, const Clock& clock);

/// Marks in `below` (one flag per entry) the processes of `table` (`count` entries in ascending
/// order of id) that descend from process `root`, less each process for which `skip(pid,
/// context)` is true with what descends from it (`skip` may be null). Async-signal-safe.
void mark_descendants(const ProcessEntry* table, std::size_t count, pid_t root, bool* below,
                      bool (*skip)(pid_t pid, void* context), void* context) noexcept;

/// A process of a group, as noted while the group's leader was not yet reaped.
struct GroupMember {
  pid_t pid = 0;
  std::uint64_t start_ticks = 0;
};

/// Notes into `out` (at most `capacity`) the processes of group `pgid` that have not ended; call
/// while the group's leader is ended but not reaped, so that the id is still the group's. Returns
/// how many there are (which may exceed `capacity`; only `capacity` are noted). Async-signal-safe.
std::size_t note_group_members(pid_t pgid, GroupMember* out, std::size_t capacity) noexcept;

/// True when one of the noted `members` still runs in group `pgid`. Async-signal-safe.
bool noted_group_alive(pid_t pgid, const GroupMember* members, std::size_t count) noexcept;

/// Sends `sig` to what is left of group `pgid`, whose leader was reaped after `members` were
/// noted, by the rule of the file comment: each noted member still in the group, and another
/// process of the group only while a noted member is still in it. Never our own group or an id
/// below 2. True when any was signalled. Async-signal-safe.
bool signal_noted_group(pid_t pgid, const GroupMember* members, std::size_t count, int sig) noexcept;

/// Sends `sig` to process `pid` if it is still the process that started at `start_ticks`:
/// through a pidfd opened and checked first, or, without pidfds, by its bare id. True when sent.
/// Async-signal-safe.
bool signal_if_same(pid_t pid, std::uint64_t start_ticks, int sig) noexcept;

}  // namespace detail

}  // namespace orvex
