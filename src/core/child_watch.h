// The process watcher: a small process forked from the application on the first spawn, which
// starts every child for it, so that it is the parent of each, and is a child subreaper, so that
// whatever a child starts that loses its parent (a double fork, a process that left its group
// with setsid, one that keeps moving to a fresh pid) is re-parented to it. core/process.h's
// Child is its only user; this header is the kit's own.
//
// Trust rules. The watcher takes requests only from the socket pair made with it, which no other
// process holds. It never reaps a child before the application has taken its status (or let the
// handle go): the child stays a zombie once it has ended, so its id, and the id of the group it
// leads, cannot be given to another process while the handle may still signal them by id; its
// status is read without reaping and sent to the application as soon as the child ends. The
// application signals the child itself only through the pidfd the watcher passed back, and,
// once the status is taken, what is left of its group only as core/process_signals.h tells
// (the members noted before the reap), never by the group id. When the application ends in any
// way, SIGKILL included, the watcher ends every process below it (TERM, then after a second
// KILL, each through a pidfd checked against the process's start time), scanning again until
// nothing has been left for a while, at most ten seconds, and reports on standard error what it
// could not end. A child given away with detach() and what it starts are left alone.
//
// Without pidfds (kernels before 5.3) the application starts its children itself with
// posix_spawn and reports each to the watcher, which notes its start time and then ends them
// with the application, by id: a child only while its id is still the process reported, its
// group by id only then, and what is left of the group after that only through the members
// noted while it did (core/process_signals.h); a child gone that way is forgotten. A child that
// is the user's own (a terminal's shell) is started and reported the same way on any kernel,
// without its group: nothing it starts is below the watcher, so the watcher ends it alone. A
// background reaper here waits for those whose handles went away.
//
// Thread safety: every function is safe from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvex::detail {

/// One child for the watcher to start.
struct WatchedStartJob {
  const std::string* path;  // the executable, already looked up
  const std::optional<std::filesystem::path>* cwd;
  const std::vector<std::string>* argv;
  const std::vector<std::string>* env;  // "NAME=value" lines
  int group;                            // ProcessGroup as a number
  int streams[3];                       // the child's standard streams (ours for an inherited one), -1: closed
};

struct WatchedStart {
  pid_t pid = -1;
  int pidfd = -1;  // owned by the caller
  std::uint64_t generation = 0;
  int error = 0;  // the errno of a start that failed (pid is then -1)
};

/// Starts a child through the watcher (starting the watcher first when there is none). Nothing
/// when the watcher cannot start it (no pidfds, or too many children held): the caller starts
/// it itself.
std::optional<WatchedStart> watcher_start(const WatchedStartJob& job);

enum class WatchedEnd { running, exited, exited_unheld, lost };

/// Whether a child the watcher of `generation` started has ended, with its wait status; once the
/// status is given the watcher reaps the child, which it held unreaped until then ("exited").
/// "exited_unheld" when the status is one that watcher told before it went: the child was
/// reaped by whoever inherited it, so its id was not held meanwhile. "lost" when that watcher is
/// gone and its status never reached us.
std::pair<WatchedEnd, int> watcher_status(pid_t pid, std::uint64_t generation);

/// Whether the watcher of `generation` still runs, and so still holds its children unreaped
/// until their status is taken.
bool watcher_holds(std::uint64_t generation);

/// The handle of a child the watcher started went away: the watcher reaps it once it has ended,
/// and, with `detach`, no longer ends it with the application.
void watcher_release(pid_t pid, std::uint64_t generation, bool detach);

/// A child the application started itself: the watcher ends it (and with `group` its group)
/// with the application.
void watcher_watch(pid_t pid, bool group);
/// That child has been reaped (or given away): the watcher no longer ends it.
void watcher_forget(pid_t pid);

/// waitpid(pid, WNOHANG) retried on EINTR: pid when reaped, 0 while running, -1 with errno.
pid_t reap_nohang(pid_t pid, int* status);

/// Waits in the background for a child the application started itself and no longer holds a
/// handle for, reaps it and tells the watcher; takes `pidfd` (which may be -1).
void reap_in_background(pid_t pid, int pidfd);

}  // namespace orvex::detail
