// The window shell: one GTK application with the window "main", whose web view shows the
// compiled-in page under the shell's own scheme. The shell answers the page's shell operations
// itself (events, the open dialog, moving the window), hands every application command to the
// CommandHandler on a dispatcher thread, and sends events to the page with emit().
//
// Threads: run() owns the calling thread as the GTK main thread until the application exits.
// Hooks run on that thread. emit(), the window requests and every Responder may be used from
// any thread; they hop onto the main thread. GTK and WebKit stay behind this interface.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/page_call.h"
#include "shell/shell_context.h"

namespace orvex::shell {

class Shell;

enum class LoadEvent { Started, Finished };
enum class RunEvent { ExitRequested, Exit };

/// The application's callbacks. Every member may be left empty.
struct ShellHooks {
  /// Runs once, when the loop is ready and the window "main" exists. An exception ends the
  /// process with "Failed to setup app: error encountered during setup hook: {failure}", the
  /// failure with its whole chain of causes.
  std::function<void(Shell&)> setup;
  /// Every load event of every web view, with the view's window label.
  std::function<void(Shell&, std::string_view label, LoadEvent)> page_load;
  /// A second launch of the application reached this one (its arguments and folder).
  std::function<void(Shell&, const std::vector<std::string>& args, const std::string& cwd)>
      second_instance;
  /// The last window closed (ExitRequested), and the loop has ended (Exit).
  std::function<void(Shell&, RunEvent)> run_event;
};

struct ShellOptions {
  /// The single-instance identity (see application_id in single_instance.h).
  std::string application_id;
  /// Where the web view keeps its storage ("data") and cache ("cache") between runs.
  std::filesystem::path storage_dir;
  /// The lock that keeps one instance when no session bus is reachable.
  std::filesystem::path lock_file;
  /// Accept a WebDriver automation session driving the window "main".
  bool automation = false;
};

class Shell {
 public:
  Shell(ShellContext context, ShellOptions options, ShellHooks hooks, CommandHandler commands);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  /// Runs the application until it exits and returns the process status: 0 after a normal exit
  /// or when this launch was handed to a running instance, non-zero when set-up failed.
  /// Throws orvex::Error when the shell cannot be built (no display).
  int run();

  /// Sends `payload` to every page listener of `event`. Any thread; dropped when none listens.
  void emit(std::string event, const nlohmann::json& payload);
  /// emit() with the payload as JSON text, which reaches the page as it is (the caller vouches
  /// that it is one JSON value).
  void emit_json_text(std::string event, std::string payload);
  /// emit_json_text(), then `delivered` on the main thread once the page has run its listeners
  /// for the event, or at once when none listens or the window is gone. `delivered` is dropped
  /// without a call when the shell ends first. A producer that waits for it never sends faster
  /// than the page takes events in.
  void emit_json_text(std::string event, std::string payload, std::function<void()> delivered);

  /// Ends the application as closing its last window would. Any thread.
  void quit();

  /// Window requests by label; any thread. A request for an absent window does nothing.
  void show_window(std::string label);
  void focus_window(std::string label);
  void maximize_window(std::string label);

  /// Opens `url` with the user's default handler for its scheme. Any thread. Throws
  /// orvex::Error when no handler takes it.
  void open_url(const std::string& url);
  /// Opens the file `path` with the user's default application for its type. Any thread.
  /// Throws orvex::Error when no application takes it.
  void open_file(const std::filesystem::path& path);

  /// Shows the native folder picker titled `title` over the window "main" and returns at once.
  /// `answer` runs later on the main thread with the chosen folder's path, or nullopt when the
  /// user cancelled; it is not called when the picker cannot be shown. Any thread.
  void choose_folder(std::string title, std::function<void(std::optional<std::string>)> answer);

  /// The review window's needs (review_window.cpp). Each runs on the main thread and answers
  /// through its callback there; a callback is dropped without a call when the shell ends
  /// first. A window that is absent answers an error text.
  struct WindowGeometry {
    double scale_factor = 1;
    /// The inner size in physical pixels.
    std::int64_t width = 0;
    std::int64_t height = 0;
  };
  void window_geometry(std::string label, std::function<void(std::optional<WindowGeometry>)> answer);
  /// Sets the inner size in logical units (rounded to whole units).
  void resize_window(std::string label, double width, double height, std::function<void(bool resized)> answer);
  /// Writes a PNG of exactly `width` x `height` pixels of what the window's web view shows to
  /// `png` (through a temporary file beside it); `answer` gets an error text or nullopt.
  void snapshot_window(std::string label, std::filesystem::path png, std::int64_t width, std::int64_t height,
                       std::function<void(std::optional<std::string> error)> answer);

  const ShellContext& context() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvex::shell
