// What a child is started with, made ready in the application before the start: its
// environment (the parent's or an empty one, with the edits applied), the executable looked up
// in the child's own PATH, and its standard streams opened; and the start itself with posix_spawn
// where the watcher (core/child_watch.h) does not start it. core/process.h's spawn is the only
// user; this header is the kit's own.
//
// Trust rules. The argument vector is never a shell line and no text of it is interpreted; a
// NUL byte in an argument, a name or a value is refused rather than cut. A stream file is opened
// by the application with close-on-exec, and the child gets only its three standard streams,
// whatever descriptors the rest of the program left open. The child's umask and signal state are
// set in the child, never by changing the application's, and so are its session and, for
// ProcessGroup::terminal_session, its controlling terminal (its standard input).
//
// Thread safety: the functions are safe from any thread.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/process.h"

namespace orvex::detail {

bool has_nul(std::string_view text);

/// The child's environment: the parent's (unless cleared) with the option's edits applied in
/// order. Throws Error "spawn {program}: ..." for a bad name or a NUL byte.
std::map<std::string, std::string> child_environment(const SpawnOptions& options, const std::string& program);

/// The executable to start: `program` itself when it holds a "/", else the first executable
/// regular file of that name in the child's PATH (as execvp would, without its shell fallback).
/// Throws Error "spawn {program}: {reason}".
std::string resolve_program(const std::string& program, const std::map<std::string, std::string>& env);

/// Opens the child's side of one standard stream (at a number of 3 or more, close-on-exec); for
/// a pipe, also returns the parent's end. Both are empty for inherit.
std::pair<UniqueFd, UniqueFd> open_stream(const Stdio& stream, bool is_input, const std::string& program);

/// Starts the child here with posix_spawn: `streams` are its standard streams (-1: the parent's
/// own), the signal mask emptied and every signal at its default. Returns the pid; throws
/// Error "spawn {program}: {reason}".
pid_t spawn_here(const std::string& path, const std::vector<std::string>& argv, std::vector<std::string>& env_lines,
                 const SpawnOptions& options, const int streams[3]);

}  // namespace orvex::detail
