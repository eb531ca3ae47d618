// The pseudo-terminal under a terminal: a program started on the terminal side of a new
// pseudo-terminal, as the leader of a session of its own with that terminal as its controlling
// terminal; the controlling side, through which its output is read, its input written and its
// size set; and its process, which can be killed and waited for. The program is the user's own
// (core/process.h's users_own): the kit's watcher ends the program itself with the application,
// however the application ends, while what the user starts there and detaches (`nohup`,
// `setsid`, a detached tmux) is not below the watcher and lives on, as after any terminal's end.
//
// Nothing here reads or writes on its own; the terminal manager owns the threads.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/process.h"

namespace orvex::terminal {

/// The size of a pseudo-terminal in characters (and pixels, which the terminals leave at 0).
struct PtySize {
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  std::uint16_t pixel_width = 0;
  std::uint16_t pixel_height = 0;
};

/// What to start: a program with no arguments (argument zero is its path), in a folder, with the
/// application's environment changed by `env` (a value sets a variable, nullopt removes it).
struct PtyCommand {
  std::filesystem::path program;
  std::filesystem::path cwd;
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
};

/// The started program's process. kill() and wait() may be called from different threads at
/// once; the process is reaped exactly once, and its id is never signalled after that. A
/// process still running when the object goes away is killed and reaped.
class PtyProcess {
 public:
  explicit PtyProcess(Child child);
  ~PtyProcess();
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  pid_t pid() const { return child_.pid(); }

  /// A descriptor that turns readable once the process has ended (before it is reaped), or -1
  /// where the system offers none.
  int exit_fd() const { return child_.ended_fd(); }

  /// Sends SIGKILL unless the process has already been reaped.
  void kill();
  /// Sends SIGHUP unless the process has already been reaped: the hang-up a shell hears when
  /// its terminal goes away, which it passes on to its jobs before it exits.
  void hang_up();

  /// Blocks until the process ends, reaps it and returns its exit code: the code it exited
  /// with, or 128 plus the number of the signal that ended it. A second call returns the same
  /// code. Throws Error "wait: {reason}" when how it ended is not known.
  std::uint32_t wait();

 private:
  Child child_;
};

/// A program running on a new pseudo-terminal.
struct PtySpawn {
  /// The controlling side, close-on-exec and non-blocking.
  UniqueFd master;
  std::unique_ptr<PtyProcess> process;
};

/// Opens a pseudo-terminal of `size` and starts `command` on it. The child starts with default
/// signal handling, no blocked signals and only its three standard streams open. Throws Error
/// "openpty: {reason}" when the pseudo-terminal cannot be made, and "failed to start shell"
/// caused by "working folder {path}: {reason}" or "exec {program}: {reason}" when the program
/// cannot be started.
PtySpawn start_in_pty(const PtyCommand& command, PtySize size);

/// Sets the size of the pseudo-terminal whose controlling side is `master`; the program gets
/// SIGWINCH. Throws Error "resize: {reason}".
void resize_pty(int master, PtySize size);

}  // namespace orvex::terminal
