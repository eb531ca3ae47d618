// The application handle: what a page command may ask of the window shell. It sends page events,
// opens URLs in the user's browser, opens files with their default application and shows the
// native folder picker. The window shell
// implements it; commands that declare it receive it from the dispatcher.
//
// Thread safety: every method may be called from any thread; the shell hops to its own thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvex::contract {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  /// Sends the page event `event` with `payload` (JSON text) to every window.
  virtual void emit(std::string_view event, std::string payload) = 0;

  /// Opens `url` with the user's default browser. Throws Error when it cannot be opened.
  virtual void open_url(const std::string& url) = 0;

  /// Opens the file `path` (absolute, checked by the caller) with the system's default
  /// application for its type. Throws Error when it cannot be opened.
  virtual void open_file(const std::filesystem::path& path) = 0;

  /// Shows the native folder picker titled `title` and returns at once. `answer` runs later, on
  /// a thread of the shell's choosing, with the chosen folder's path text or nullopt when the
  /// user cancelled. Not called at all if the picker could not be shown.
  virtual void choose_folder(std::string title, std::function<void(std::optional<std::string>)> answer) = 0;
};

}  // namespace orvex::contract
