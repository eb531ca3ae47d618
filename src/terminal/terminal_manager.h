// The terminals of the running application. Each terminal is an interactive shell on a
// pseudo-terminal, started in a folder of the user's workspace. The TerminalManager keeps every
// terminal in one table by id; each terminal's session holds the controlling side of its
// pseudo-terminal, the shell's process, its record and a scrollback of the events already sent.
// One reader thread per terminal turns the shell's output into events, keeps them in the
// scrollback and sends each to the page as "terminal:event".
//
// Output reaches the page in chunks of at most 8 KiB, and a reader keeps at most a few events on
// their way to the page: while the page has not taken them in, it stops reading, the
// pseudo-terminal fills and the program writing to it waits. So a terminal that floods output
// holds a bounded amount of memory and cannot crowd out the events of the others.
//
// A terminal ends as a terminal emulator's window does: its shell (and the job in the terminal's
// foreground) hears a hang-up, which an interactive shell passes on to its jobs before it exits,
// so a plain background job ends with the terminal while what the user detached (`nohup`,
// `setsid`, `disown`, tmux) lives on. A shell still there after a short grace is killed.
//
// Start-up makes one manager and shares it with the page commands; the application's exit calls
// shutdown(), which ends every shell so and waits for it to be reaped. Every member may be called
// from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/process.h"
#include "terminal/pty.h"
#include "terminal/records.h"
#include "terminal/scrollback.h"

namespace orvex::terminal {

/// The page event that carries every terminal's events.
inline constexpr std::string_view kTerminalEventName = "terminal:event";
/// Terminals one workspace id may have, exited ones included, until they are closed.
inline constexpr std::size_t kTerminalsPerWorkspace = 8;
/// The largest input one write may carry.
inline constexpr std::size_t kMaxWriteBytes = 65'536;
/// The most output one event carries.
inline constexpr std::size_t kReadChunkBytes = 8'192;

/// Sends one page event with its JSON text payload. `delivered` runs, or is dropped without a
/// call, once the page has taken the event in.
using PageSend = std::function<void(std::string_view event, std::string payload, std::function<void()> delivered)>;

/// The size a terminal opens or is resized to: 100 columns and 28 rows when absent, columns held
/// to 2..500 and rows to 1..300.
PtySize terminal_size(std::optional<std::uint16_t> cols, std::optional<std::uint16_t> rows);

/// One terminal, shared by the manager's table and the terminal's reader thread; it lives until
/// both have let go of it, and closes its pseudo-terminal then.
class TerminalSession : public std::enable_shared_from_this<TerminalSession> {
 public:
  /// Events that may be on their way to the page at once before the reader waits.
  static constexpr int kEventsInFlight = 4;
  /// How long the reader waits for the page to take an event in before it sends the next one
  /// all the same, so that a page that stopped answering cannot stop the terminal for good.
  static constexpr std::chrono::seconds kPageWait{2};

  TerminalSession(TerminalInfo info, UniqueFd master, std::unique_ptr<PtyProcess> process);
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  /// A copy of the terminal's record.
  TerminalInfo info() const;

  /// Stamps and keeps `event` (see Scrollback::record).
  TerminalEvent record(TerminalEvent event, std::size_t byte_count) {
    return scrollback_.record(std::move(event), byte_count);
  }
  /// The kept events after sequence `after`, oldest first.
  std::vector<TerminalEvent> events_after(std::uint64_t after) const { return scrollback_.after(after); }

  /// Writes all of `data` to the shell's input. Throws Error "write: {reason}", or "terminal is
  /// not reading its input ({n} of {m} bytes written)" when the program leaves it unread for
  /// five seconds, so that a stalled program cannot hold the caller.
  void write(std::string_view data);
  /// Sets the pseudo-terminal's size. Throws Error "resize: {reason}".
  void resize(PtySize size);
  /// Kills the shell (SIGKILL) unless it has been reaped. Throws Error "kill: {reason}".
  void kill_shell();
  /// Hangs the terminal up: SIGHUP to the job in the terminal's foreground (when it is not the
  /// shell) and to the shell, unless the shell has been reaped. Never throws.
  void hang_up() noexcept;
  /// From now on the reader sends events without waiting for the page: nobody shows this
  /// terminal any more, and its end must not wait on the window.
  void stop_pacing();
  /// Waits until the reader has sent the exit event (the shell is reaped by then), at most until
  /// `deadline`. Returns whether it has.
  bool wait_finished(std::chrono::steady_clock::time_point deadline) const;

 private:
  friend void spawn_reader(PageSend page, std::shared_ptr<TerminalSession> session);

  void run_reader(const PageSend& page);
  /// Reads what is waiting once the shell has ended, at most a bounded amount.
  void drain(const PageSend& page, char* buffer);
  void send_output(const PageSend& page, const char* bytes, std::size_t count);
  void send(const PageSend& page, TerminalEvent event, std::size_t byte_count);
  void release_slot();

  // The controlling side of the pseudo-terminal. Fixed for the session's life; the reader reads
  // from it without a guard, writes and resizes take their own.
  const UniqueFd master_;
  std::mutex writer_mutex_;
  std::mutex master_mutex_;
  const std::unique_ptr<PtyProcess> process_;

  mutable std::shared_mutex info_mutex_;
  TerminalInfo info_;

  Scrollback scrollback_;

  // Pacing of the events on their way to the page, and the reader's end.
  mutable std::mutex pace_mutex_;
  mutable std::condition_variable pace_cv_;
  int in_flight_ = 0;
  bool unpaced_ = false;
  bool finished_ = false;
};

/// Starts the terminal's reader thread: it sends every output chunk, a read failure and, once
/// the shell has ended and been reaped, the exit event through `page`, each kept in the
/// scrollback before it is sent. Nobody joins the thread; it ends after the exit event.
void spawn_reader(PageSend page, std::shared_ptr<TerminalSession> session);

class TerminalManager {
 public:
  /// An empty table; every terminal's events go out through `page`.
  explicit TerminalManager(PageSend page);
  /// Kills the shells of the terminals still in the table (see shutdown).
  ~TerminalManager();
  TerminalManager(const TerminalManager&) = delete;
  TerminalManager& operator=(const TerminalManager&) = delete;

  /// Opens a terminal: the shell (default_shell) on a new pseudo-terminal in the request's
  /// folder, with its reader thread running. Throws Error, leaving the table as it was:
  ///   "workspace folder does not exist" / "terminal folder does not exist" (with the system's
  ///   error as the cause), "terminal folder must be inside the workspace" (not a folder, or
  ///   outside the canonical workspace; links are followed), "A workspace may have at most 8
  ///   terminals", "failed to start shell", or the pseudo-terminal's own error.
  TerminalInfo create(const TerminalCreateRequest& request);

  /// The terminals (of `workspace_id` only, when given), oldest first.
  std::vector<TerminalInfo> list(const std::optional<std::string>& workspace_id) const;

  /// The terminal's session. Throws Error "Unknown terminal: {id}".
  std::shared_ptr<TerminalSession> session(const std::string& id) const;

  /// Writes `data` (its UTF-8 bytes as they are) to the shell's input. Throws Error "terminal
  /// input exceeds 64 KiB" for more than 65,536 bytes (before looking the id up), "Unknown
  /// terminal: {id}", or the write's error.
  void write(const std::string& id, std::string_view data);

  /// Resizes the terminal (clamped as terminal_size). Throws "Unknown terminal: {id}" or the
  /// resize's error. The terminal's record is not changed.
  void resize(const std::string& id, std::uint16_t cols, std::uint16_t rows);

  /// The kept events after sequence `after`, oldest first. Throws "Unknown terminal: {id}".
  std::vector<TerminalEvent> snapshot(const std::string& id, std::uint64_t after) const;

  /// How long a hung-up shell has to exit before it is killed.
  static constexpr std::chrono::milliseconds kHangUpGrace{500};

  /// Removes the terminal and hangs it up; a shell still running after kHangUpGrace is killed.
  /// Returns at once; its reader still reaps the shell and sends the exit event. Throws
  /// "Unknown terminal: {id}".
  void close(const std::string& id);

  /// For the application's exit: hangs up every terminal in the table, kills the shells still
  /// running after kHangUpGrace (or half of `grace`, when that is shorter), and waits, at most
  /// `grace` in all, for each reader to reap its shell and end. Terminals stay listed until
  /// closed.
  void shutdown(std::chrono::milliseconds grace = std::chrono::seconds(2)) noexcept;

 private:
  std::size_t count_in_workspace(const std::string& workspace_id) const;  // table held

  const PageSend page_;
  mutable std::shared_mutex table_mutex_;
  std::map<std::string, std::shared_ptr<TerminalSession>> table_;
};

}  // namespace orvex::terminal
