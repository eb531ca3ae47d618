// Records of the processes one start of the application leaves running, so that a later start
// can end them when the earlier one ended without doing so (killed together with its process
// watcher, core/child_watch.h).
//
// A record names a process by its id, whether it leads its own group, its start time (which tells
// it apart from a later process given the same id) and the mark it carries
// (SpawnOptions::mark_owner), and it names the application process that wrote it.
//
// Trust rules. The files lie in folders only the application writes, but any process of the same
// user could write there too, and another instance of the application on another data root
// keeps records of its own. So the owner a recorded process is marked for names the folder its
// records lie in (recorded_owner: a digest of the folder's canonical path, which nothing in the
// folder can change and which a writer cannot put into the environment of a process another
// folder's start made), and a record is acted on only when its mark names the folder it lies in,
// and only while the recorded process is still the one recorded and carries that mark in the
// environment it was started with: a forged line never reaches a process that is not ours, nor
// one of another data root's runs, whatever the forger can read. Whatever carries such a mark is
// ended with it, so a process that left the recorded group (setsid) is reached too, as long as it
// kept the environment it inherited, even one that keeps moving to a fresh pid: each is
// signalled through a pidfd as soon as it is found. A record of the owner whose mark names the
// folder under another path (the data root was moved since) cannot be checked: it is kept, and
// what it names is left alone. The same scan by mark ends this start's own processes of an owner
// when the owner's work ends (end_own_marked_processes).
//
// Thread safety: the functions are safe from any thread; appends to one file from several threads
// are whole lines each (O_APPEND), but a rewrite (end_left_behind_processes) must not overlap them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/process.h"

namespace orvex {

struct ProcessRecord {
  pid_t pid = 0;
  bool leads_group = false;
  std::uint64_t start_ticks = 0;
  /// The mark the process was started with (process_mark of its owner).
  std::string mark;
  /// The application process that recorded it, and that process's start time.
  pid_t recorder = 0;
  std::uint64_t recorder_ticks = 0;
};

/// The owner to mark a process for (SpawnOptions::mark_owner) whose record is kept in `folder`:
/// "{owner}@{root}", root the first 32 hex digits of the SHA-256 of the folder's canonical path,
/// with the folder's own name taken as it is, even where it is a link (the rest is resolved as far
/// as it exists). Throws Error when the path cannot be resolved.
std::string recorded_owner(const std::filesystem::path& folder, std::string_view owner);

/// The start time of process `pid` from /proc (clock ticks after boot); nothing when it does not
/// exist or cannot be read.
std::optional<std::uint64_t> process_start_ticks(pid_t pid);

/// The record of a child we started, recorded by this process (nothing once it has been reaped,
/// or when its start time cannot be read).
std::optional<ProcessRecord> record_of(Child& child);

/// Whether process `pid` carries `mark`: ORVEX_PROCESS_MARK={mark} is in the environment it was
/// started with. False for an empty mark and for a process we may not read.
bool process_carries_mark(pid_t pid, std::string_view mark);

/// The processes of this user, other than this one, that carry `mark`.
std::vector<pid_t> processes_carrying_mark(std::string_view mark);

/// Whether `mark` is one of this start's own (process_mark of any owner): those name our live
/// children, which these functions never end.
bool is_own_mark(std::string_view mark);

/// Ends a recorded process, with the group it leads, as stop_process_group does, when the process
/// with that id is still the one recorded and still carries the record's mark (never one of this
/// start's). Returns true when it did.
bool end_recorded_process(const ProcessRecord& record, std::chrono::milliseconds grace,
                          std::chrono::milliseconds kill_grace);

/// Ends every process that carries `mark`, each with the group it leads: SIGTERM (also to those
/// that appear meanwhile), and after `grace` SIGKILL to what is left, scanning again until a few
/// scans in a row find none or `kill_grace` passed. Each is signalled as soon as a scan finds it,
/// through a pidfd opened before the mark is checked. Our own process and group are never
/// signalled, and one of this start's marks ends nothing. Returns how many processes were
/// signalled.
std::size_t end_marked_processes(std::string_view mark, std::chrono::milliseconds grace,
                                 std::chrono::milliseconds kill_grace);

/// Ends every process of this start marked for `owner` (carrying process_mark(owner)) as
/// end_marked_processes ends an earlier start's: for the owner's own ending, which nothing it
/// started may outlive, wherever it went (a new group or session, a fresh pid). Returns how many
/// processes were signalled.
std::size_t end_own_marked_processes(std::string_view owner, std::chrono::milliseconds grace,
                                     std::chrono::milliseconds kill_grace);

/// Adds `record` to `file` as one JSON line {"pid", "leadsGroup", "startTicks", "mark",
/// "recorder": {"pid", "startTicks"}}; the files are created with mode 0600, and a symbolic link
/// in their place is refused. Throws Error "{reason} (os error {n})".
void append_process_record(const std::filesystem::path& file, const ProcessRecord& record);

/// The records in `file`, in order; a line that does not read as one is skipped. None for a
/// missing file. Throws Error when the file cannot be read.
std::vector<ProcessRecord> read_process_records(const std::filesystem::path& file);

/// What end_left_behind_processes did.
struct LeftBehind {
  /// The processes ended.
  std::size_t ended = 0;
  /// The records of the owner marked for the folder under another path (it was moved or renamed
  /// since): what they name could not be checked, and they are kept.
  std::size_t unchecked = 0;
};

/// Ends what the records of `file` name that an application no longer running left behind, for
/// the owner `owner` only: for each record marked "{recorded_owner(file's folder, owner)}:{token}"
/// whose recorder is gone, the recorded process (end_recorded_process) and then every process
/// carrying its mark (end_marked_processes). Records of a recorder still running, this one
/// included, are kept, and so are the owner's records marked for the folder under another path
/// (`unchecked`); other records are dropped unused, those of earlier versions among them. The
/// file is rewritten with those kept, or removed when none is left. Nothing is done where the
/// file's folder is a symbolic link. Throws Error when the file cannot be read or rewritten.
LeftBehind end_left_behind_processes(const std::filesystem::path& file, std::string_view owner,
                                     std::chrono::milliseconds grace = std::chrono::milliseconds(500),
                                     std::chrono::milliseconds kill_grace = std::chrono::milliseconds(1000));

}  // namespace orvex
