// The application handle over the window shell: what page commands and the runtime's page side
// ask of the window (events to the page, opening a URL, the folder picker). It is made before
// the shell, attached to it while the shell runs and detached before the shell goes away, so a
// command or task still running at exit finds no window instead of a dangling one.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "contract/app_handle.h"
#include "contract/review_window.h"
#include "session/page_emitter.h"
#include "shell/shell.h"

namespace orvex::app {

/// True for an absolute http or https URL with a host; the only URLs a command may open.
bool is_openable_url(std::string_view url);

class ShellHandle final : public contract::AppHandle, public contract::ReviewWindow, public session::PageEmitter {
 public:
  /// Sets (or, with nullptr, clears) the shell that the handle talks to. Blocks until no call
  /// is using the previous shell.
  void attach(shell::Shell* shell);

  /// Sends the page event; `payload` is JSON text. Dropped without a shell. Throws Error when
  /// the payload is not JSON.
  void emit(std::string_view event, std::string payload) override;
  /// The same; `delivered` runs once the page's listeners have run (at once without a shell).
  void emit_paced(std::string_view event, std::string payload, std::function<void()> delivered) override;

  /// Opens an http or https URL in the user's browser. Throws Error for any other URL, without
  /// a shell, or when no browser takes it.
  void open_url(const std::string& url) override;

  /// Opens a file with its default application. Throws Error without a shell, or when no
  /// application takes it.
  void open_file(const std::filesystem::path& path) override;

  /// Shows the folder picker; without a shell `answer` is never called.
  void choose_folder(std::string title, std::function<void(std::optional<std::string>)> answer) override;

  /// The review window over the shell's window: each call waits for the shell's main thread
  /// (at most 20 seconds) and fails without a shell.
  bool has_window(std::string_view label) override;
  double scale_factor(std::string_view label) override;
  contract::PixelSize inner_size(std::string_view label) override;
  void set_size(std::string_view label, double width, double height) override;
  void snapshot_png(std::string_view label, const std::filesystem::path& png, std::int64_t width,
                    std::int64_t height) override;
  std::int64_t process_id() override;

 private:
  /// The window's geometry, or nullopt without a shell or window.
  std::optional<shell::Shell::WindowGeometry> geometry(std::string_view label);

  std::shared_mutex mutex_;
  shell::Shell* shell_ = nullptr;
};

}  // namespace orvex::app
