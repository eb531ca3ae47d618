// The application in a real window: the compiled-in page loads, set-up runs, and the page's
// commands are answered off the GTK main thread, the synchronous ones included. Needs a display
// and a session bus; tests/e2e/run provides both and sets ORVEX_SHELL_WINDOW_TESTS=1, elsewhere
// the test is skipped.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "app/page_assets.h"
#include "app/startup.h"
#include "app/window_icon.h"
#include "shell/single_instance.h"
#include "support/roots.h"

namespace orvex::app {
namespace {

bool window_tests_enabled() {
  const char* enabled = std::getenv("ORVEX_SHELL_WINDOW_TESTS");
  return enabled != nullptr && std::string(enabled) == "1" && std::getenv("DISPLAY") != nullptr;
}

struct Seen {
  std::mutex mutex;
  std::thread::id main_thread;
  std::map<std::string, std::thread::id> handled_on;  // command -> the thread that handled it
  std::map<std::string, bool> answered_ok;
};

TEST(AppWindow, SetUpRunsAndThePagesCommandsAreAnsweredOffTheMainThread) {
  if (!window_tests_enabled()) GTEST_SKIP() << "needs a display (run through tests/e2e/run)";
  test::TempRoots roots;
  Application application;
  auto seen = std::make_shared<Seen>();
  shell::Shell* self = nullptr;

  shell::ShellHooks hooks = application.hooks();
  auto set_up_hook = hooks.setup;
  int icon_width = 0;
  hooks.setup = [&, set_up_hook](shell::Shell& shell) {
    seen->main_thread = std::this_thread::get_id();
    // The window exists by now, with the default icon.
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w != nullptr; w = w->next) {
      if (GdkPixbuf* icon = gtk_window_get_icon(GTK_WINDOW(w->data))) icon_width = gdk_pixbuf_get_width(icon);
    }
    g_list_free(windows);
    set_up_hook(shell);
  };
  shell::CommandHandler inner = application.command_handler();
  // Records where each command runs and how it is answered; the page's journal read, which
  // comes after its listener and its diagnostics, ends the run.
  shell::CommandHandler commands = [&, inner, seen](shell::PageCall call) {
    std::string name = call.command;
    {
      std::lock_guard lock(seen->mutex);
      seen->handled_on[name] = std::this_thread::get_id();
    }
    shell::Responder original = call.responder;
    call.responder = shell::Responder(name, [seen, name, original, &self](bool ok, std::string text) {
      {
        std::lock_guard lock(seen->mutex);
        seen->answered_ok[name] = ok;
      }
      ok ? original.resolve_json_text(text) : original.reject_json_text(text);
      if (name == "core_events_after") self->quit();
    });
    return inner(std::move(call));
  };

  shell::ShellOptions options{.application_id = shell::application_id("com.orvex.desktop.apptest", roots.root()),
                              .storage_dir = roots.root() / "webview",
                              .lock_file = roots.root() / "orvex-desktop.lock"};
  shell::Shell shell(shell::build_shell_context(embedded_page(), &window_icon()), options, hooks, commands);
  self = &shell;
  application.handle()->attach(&shell);
  guint guard = g_timeout_add_seconds(300, +[](gpointer data) -> gboolean {
    ADD_FAILURE() << "the page did not read the journal";
    static_cast<shell::Shell*>(data)->quit();
    return G_SOURCE_REMOVE;
  }, &shell);
  EXPECT_EQ(shell.run(), 0);
  EXPECT_EQ(icon_width, 512) << "the window shows the default icon";
  g_source_remove(guard);
  application.handle()->attach(nullptr);

  std::lock_guard lock(seen->mutex);
  ASSERT_NE(seen->main_thread, std::thread::id());
  // desktop_instance_diagnostics and core_diagnostics are synchronous commands; the journal
  // read is asynchronous.
  for (const char* command : {"desktop_instance_diagnostics", "core_diagnostics", "core_events_after"}) {
    ASSERT_TRUE(seen->handled_on.count(command)) << command;
    EXPECT_NE(seen->handled_on[command], seen->main_thread) << command;
    EXPECT_TRUE(seen->answered_ok[command]) << command;
  }
  EXPECT_EQ(seen->handled_on["desktop_instance_diagnostics"], seen->handled_on["core_diagnostics"]);
  ASSERT_NE(application.shared()->get<runtime::CoreRuntime>(), nullptr);
}

// Cancels the open folder chooser and returns its title; nothing when none is open yet.
std::optional<std::string> cancel_folder_chooser() {
  std::optional<std::string> title;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr; item = item->next) {
    if (!GTK_IS_FILE_CHOOSER_DIALOG(item->data)) continue;
    if (gtk_file_chooser_get_action(GTK_FILE_CHOOSER(item->data)) != GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER) continue;
    title = gtk_window_get_title(GTK_WINDOW(item->data));
    gtk_dialog_response(GTK_DIALOG(item->data), GTK_RESPONSE_CANCEL);
    break;
  }
  g_list_free(windows);
  return title;
}

// Runs the application's window until the shell quits; `on_loaded` runs on the main thread once
// the page "main" has loaded. Fails the test with `stuck` when nothing quits within five minutes.
void run_window(const test::TempRoots& roots, Application& application,
                const std::function<void(shell::Shell&)>& on_loaded, const char* stuck) {
  shell::ShellHooks hooks = application.hooks();
  auto show = hooks.page_load;
  bool loaded = false;
  hooks.page_load = [&, show](shell::Shell& shell, std::string_view label, shell::LoadEvent event) {
    show(shell, label, event);
    if (event != shell::LoadEvent::Finished || loaded) return;
    loaded = true;
    on_loaded(shell);
  };
  shell::ShellOptions options{.application_id = shell::application_id("com.orvex.desktop.apptest", roots.root()),
                              .storage_dir = roots.root() / "webview",
                              .lock_file = roots.root() / "orvex-desktop.lock"};
  shell::Shell shell(shell::build_shell_context(embedded_page()), options, hooks, application.command_handler());
  application.handle()->attach(&shell);
  static const char* failure_text;
  failure_text = stuck;
  guint guard = g_timeout_add_seconds(300, +[](gpointer data) -> gboolean {
    ADD_FAILURE() << failure_text;
    static_cast<shell::Shell*>(data)->quit();
    return G_SOURCE_REMOVE;
  }, &shell);
  EXPECT_EQ(shell.run(), 0);
  g_source_remove(guard);
  application.handle()->attach(nullptr);
}

TEST(AppWindow, TheHandlesFolderPickerShowsOverTheWindowAndAnswersACancel) {
  if (!window_tests_enabled()) GTEST_SKIP() << "needs a display (run through tests/e2e/run)";
  test::TempRoots roots;
  Application application;
  struct Picked {
    std::optional<std::string> title;
    std::optional<std::optional<std::string>> answer;
    std::thread::id answered_on;
    std::thread::id main_thread;
  } picked;

  run_window(roots, application, [&](shell::Shell& shell) {
    picked.main_thread = std::this_thread::get_id();
    // Asked from another thread, as a command would.
    std::thread([&] {
      application.handle()->choose_folder("Choose a Devure model folder", [&](std::optional<std::string> folder) {
        picked.answer = folder;
        picked.answered_on = std::this_thread::get_id();
        shell.quit();
      });
    }).join();
    g_timeout_add(50, +[](gpointer data) -> gboolean {
      auto* picked = static_cast<Picked*>(data);
      picked->title = cancel_folder_chooser();
      return picked->title ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
    }, &picked);
  }, "the folder picker did not answer");

  EXPECT_EQ(picked.title, std::optional<std::string>("Choose a Devure model folder"));
  ASSERT_TRUE(picked.answer.has_value());
  EXPECT_EQ(*picked.answer, std::nullopt);  // cancelled
  EXPECT_EQ(picked.answered_on, picked.main_thread);
}

// Selects `folder` in the open folder chooser and, once the chooser has it, accepts it; false
// until then.
bool accept_folder_chooser(const std::string& folder) {
  bool accepted = false;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr; item = item->next) {
    if (!GTK_IS_FILE_CHOOSER_DIALOG(item->data)) continue;
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(item->data);
    gchar* selected = gtk_file_chooser_get_filename(chooser);
    if (selected != nullptr && folder == selected) {
      gtk_dialog_response(GTK_DIALOG(item->data), GTK_RESPONSE_ACCEPT);
      accepted = true;
    } else {
      gtk_file_chooser_select_filename(chooser, folder.c_str());
    }
    g_free(selected);
    break;
  }
  g_list_free(windows);
  return accepted;
}

TEST(AppWindow, AFolderWhoseNameIsNotUtf8IsChosenAsText) {
  if (!window_tests_enabled()) GTEST_SKIP() << "needs a display (run through tests/e2e/run)";
  test::TempRoots roots;
  const std::filesystem::path folder = roots.root() / "caf\xe9";
  std::filesystem::create_directories(folder);
  Application application;
  std::optional<std::optional<std::string>> answer;

  run_window(roots, application, [&](shell::Shell& shell) {
    application.handle()->choose_folder("Choose a project folder", [&](std::optional<std::string> chosen) {
      answer = chosen;
      shell.quit();
    });
    static std::string wanted;
    wanted = folder.string();
    g_timeout_add(100, +[](gpointer) -> gboolean {
      return accept_folder_chooser(wanted) ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
    }, nullptr);
  }, "the folder picker did not answer");

  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, std::optional<std::string>(roots.root().string() + "/caf\xef\xbf\xbd"));
}

}  // namespace
}  // namespace orvex::app
