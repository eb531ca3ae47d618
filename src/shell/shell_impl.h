// Private to the shell: the GTK and WebKit state behind Shell. Only the shell's own sources
// include this header.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/worker_pool.h"
#include "core/report.h"
#include "shell/shell.h"
#include "shell/single_instance.h"

namespace orvex::shell {

struct PageListener {
  std::uint64_t event_id;
  std::uint64_t callback;
};

struct Shell::Impl : std::enable_shared_from_this<Shell::Impl> {
  Shell* owner = nullptr;
  ShellContext context;
  ShellOptions options;
  ShellHooks hooks;
  CommandHandler commands;
  /// One thread that hands application commands to the handler, in the order they came, never
  /// on the GTK main thread. Exists while run() runs.
  std::unique_ptr<WorkerPool> dispatcher;

  // Main-thread state.
  GtkApplication* app = nullptr;
  WebKitWebContext* web_context = nullptr;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  bool activated = false;
  int exit_status = 0;
  std::optional<InstanceLock> lock;
  /// Bumped when a new document commits: answers and listeners of an older document are void.
  std::uint64_t page_generation = 0;
  /// Set while the shell itself loads the page's document (at start, after the page's process
  /// ended): the only navigation the window follows.
  bool own_load = false;
  std::map<std::string, std::vector<PageListener>> listeners;
  std::uint64_t next_event_id = 1;
  /// A drag of files over the window: whether the page was told it entered, whether it is
  /// being dropped, and the pointer's last position.
  struct DragState {
    bool active = false;
    bool entered = false;
    bool dropping = false;
    double x = 0, y = 0;
    std::uint64_t leave_generation = 0;
  } drag;

  /// What the page says closing the window would lose (the user's unsaved texts, in its words),
  /// as it last said it; a new document, or a page whose web process ended, says nothing.
  std::vector<std::string> unsaved_texts;
  /// The question asked before a close that would lose them, while it is shown.
  GtkWidget* close_question = nullptr;
  /// The user answered it with "close": the next close goes through.
  bool close_confirmed = false;

  /// Events emitted and not yet handed to the page, oldest first (any thread adds to them).
  struct Outgoing {
    std::string event;
    std::string payload;
    std::function<void()> delivered;
  };
  std::mutex outbox_mutex;
  std::vector<Outgoing> outbox;

  ~Impl();

  /// Runs `task` on the GTK main thread while this Impl lives (at once when already there).
  void on_main(std::function<void(Impl&)> task);
  /// Runs `task` on the GTK main thread once the events now pending have been handled.
  void on_main_later(std::function<void()> task);

  // shell.cpp
  void activate();
  void fail_setup(const std::string& text);

  // web_view.cpp
  void create_window();
  /// Loads the page's document anew, the one way the window's document changes.
  void load_page();
  void handle_file_drops();
  GtkWindow* window_by_label(std::string_view label) const;
  /// Runs `script` in the page; `done`, when given, runs on the main thread once the script
  /// has finished there (or could not run).
  void evaluate(const std::string& script, std::function<void()> done = {});
  void receive_message(WebKitJavascriptResult* result);
  Responder responder_for(std::uint64_t id, std::string command);

  // close_question.cpp
  /// The window's close, asked for by the user (the window's close button, the window manager,
  /// the application's quit): true to keep the window, while the user is asked whether to lose
  /// the unsaved texts the page named.
  bool ask_before_closing();
  /// Closes the window "main" as the user's close does (asking first), or ends the application
  /// when there is no window.
  void close_as_asked();

  // shell_operations.cpp
  void run_operation(const std::string& operation, const nlohmann::json& args, Responder responder);
  void deliver_event(const std::string& event, const std::string& payload_json_text,
                     std::function<void()> delivered = {});
  /// Adds an event to the outbox; true when it is the first there, whose adder asks for
  /// deliver_outbox() on the main thread.
  bool post_event(Outgoing outgoing);
  /// Hands every event in the outbox to the page in one script, in the order they came.
  void deliver_outbox();
};

/// How the web view composites for this run: ORVEX_DESKTOP_HARDWARE_ACCELERATION, else the default.
WebKitHardwareAccelerationPolicy hardware_acceleration_policy(bool automation);

/// An environment variable set while a library reads it, then removed again so that programs
/// this one starts later do not inherit it. A variable the user set already is left as it is.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value, bool wanted = true)
      : name_(name), owned_(wanted && g_getenv(name) == nullptr) {
    if (owned_) g_setenv(name, value, FALSE);
  }
  ~ScopedEnvironment() {
    if (owned_) g_unsetenv(name_);
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  const char* name_;
  bool owned_;
};

/// Runs an application hook from a GTK callback: a failure cannot travel through GTK, so it is
/// reported and the shell goes on.
template <class F>
void run_hook(std::string_view hook, F&& body) {
  try {
    body();
  } catch (const std::exception& failure) {
    report(std::string(hook) + " failed: " + failure.what());
  }
}

}  // namespace orvex::shell
