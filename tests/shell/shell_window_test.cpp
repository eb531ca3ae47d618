// The shell in a real window: a small page served from memory under the policy calls commands,
// listens to events and opens the dialog; the command handler answers from other threads.
// These tests need a display and a session bus; tests/e2e/run provides both and sets
// ORVEX_SHELL_WINDOW_TESTS=1, elsewhere they are skipped.
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "page_fixture.h"
#include "shell/shell.h"
#include "shell/single_instance.h"
#include "support/temp_dir.h"

namespace orvex::shell {
namespace {

using nlohmann::json;

const char* kIndex = R"(<!doctype html><html><head><title>check</title>
<script>window.__inline = 1;</script>
<script type="module" src="/check.js"></script></head><body></body></html>)";

const char* kCheck = R"JS(
window.close();  // not the page's to ask: the window stays
const ipc = window.__orvexIpc;
const settle = (p) => p.then((value) => ({ ok: true, value }), (error) => ({ ok: false, value: error }));
const received = [];
const callback = ipc.registerCallback((message) => received.push(message));
const eventId = await ipc.invoke('plugin:event|listen', { event: 'check:event', handler: callback });
const echo = await settle(ipc.invoke('echo', { value: 'h\u00e9llo </script>\u2028' }));
await ipc.invoke('emit', { n: 1 });
const afterFirst = received.length;
// Events emitted faster than the main thread hands them on come each once and in order.
const burst = [];
const burstCallback = ipc.registerCallback((message) => burst.push(message.payload.n));
await ipc.invoke('plugin:event|listen', { event: 'check:burst', handler: burstCallback });
await ipc.invoke('burst', { count: 500 });
await ipc.invoke('plugin:event|unlisten', { event: 'check:event', eventId });
await ipc.invoke('emit', { n: 2 });
const dialog = ipc.invoke('plugin:dialog|open',
  { options: { title: 'Pick', multiple: true, filters: [{ name: 'Text', extensions: ['txt'] }] } });
const seen = await ipc.invoke('cancel_dialog');
await ipc.invoke('done', {
  inlineRan: typeof window.__inline !== 'undefined',
  echo, received, afterFirst, burst,
  dialog: await settle(dialog), seen,
  unknown: await settle(ipc.invoke('nope')),
  refused: await settle(ipc.invoke('plugin:window|set_title', { title: 'x' })),
  dropped: await settle(ipc.invoke('drop')),
  thrown: await settle(ipc.invoke('throw')),
  name: await settle(ipc.invoke('plugin:app|name')),
});
)JS";

bool window_tests_enabled() {
  const char* enabled = std::getenv("ORVEX_SHELL_WINDOW_TESTS");
  return enabled != nullptr && std::string(enabled) == "1" && std::getenv("DISPLAY") != nullptr;
}

// Finds the open file chooser, describes it, and cancels it. Runs on the GTK main thread.
json cancel_file_chooser() {
  json seen = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr; item = item->next) {
    if (!GTK_IS_FILE_CHOOSER_DIALOG(item->data)) continue;
    GtkWindow* dialog = GTK_WINDOW(item->data);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(item->data);
    json filters = json::array();
    GSList* list = gtk_file_chooser_list_filters(chooser);
    for (GSList* f = list; f != nullptr; f = f->next) filters.push_back(gtk_file_filter_get_name(GTK_FILE_FILTER(f->data)));
    g_slist_free(list);
    seen = {{"title", gtk_window_get_title(dialog)},
            {"multiple", static_cast<bool>(gtk_file_chooser_get_select_multiple(chooser))},
            {"filters", filters}};
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    break;
  }
  g_list_free(windows);
  return seen;
}

// The process environment, sorted: what a program started now would inherit.
std::vector<std::string> environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
  std::sort(entries.begin(), entries.end());
  return entries;
}

class ShellWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!window_tests_enabled()) GTEST_SKIP() << "needs a display (run through tests/e2e/run)";
    page.add("/index.html", kIndex).add("/check.js", kCheck);
  }

  ShellOptions options() {
    return {.application_id = application_id("com.orvex.desktop.test", root.path()),
            .storage_dir = root / "webview",
            .lock_file = root / "orvex-desktop.lock",
            .automation = false};
  }

  test::FixturePage page;
  orvex::test::TempDir root;
};

TEST_F(ShellWindowTest, PageCallsEventsAndTheDialogWork) {
  json results;
  std::vector<std::string> calls;
  std::vector<std::string> loads;
  int setups = 0;
  std::vector<RunEvent> run_events;
  Shell* self = nullptr;
  std::atomic<int> emitted{0};
  std::vector<std::thread> workers;

  CommandHandler commands = [&](PageCall call) {
    calls.push_back(call.command);  // the dispatcher thread is the only caller
    if (call.command == "echo") {
      workers.emplace_back([call] { call.responder.resolve(call.args["value"]); });
    } else if (call.command == "emit") {
      // Answered once the page has taken the event in, whether a listener ran or none listened.
      workers.emplace_back([&, call] {
        self->emit_json_text("check:event", json({{"n", call.args["n"]}}).dump(), [&emitted, call] {
          ++emitted;
          call.responder.resolve(nullptr);
        });
      });
    } else if (call.command == "burst") {
      // Answered once the page has run the last one's listener.
      workers.emplace_back([&, call] {
        const int count = call.args["count"].get<int>();
        for (int n = 1; n <= count; ++n) {
          std::function<void()> delivered;
          if (n == count) delivered = [call] { call.responder.resolve(nullptr); };
          self->emit_json_text("check:burst", json({{"n", n}}).dump(), std::move(delivered));
        }
      });
    } else if (call.command == "cancel_dialog") {
      auto* responder = new Responder(call.responder);
      g_idle_add(+[](gpointer data) -> gboolean {
        std::unique_ptr<Responder> responder(static_cast<Responder*>(data));
        responder->resolve(cancel_file_chooser());
        return G_SOURCE_REMOVE;
      }, responder);
    } else if (call.command == "drop") {
      // handled, never answered
    } else if (call.command == "throw") {
      throw std::runtime_error("the handler failed");
    } else if (call.command == "done") {
      results = call.args;
      call.responder.resolve(nullptr);
      self->quit();
    } else {
      return false;
    }
    return true;
  };
  ShellHooks hooks;
  // Settings the window gives GTK and WebKit through the environment are gone once the window
  // stands: programs the application starts inherit the environment it was started with.
  const std::vector<std::string> started_with = environment();
  std::vector<std::string> with_window;
  hooks.setup = [&](Shell&) {
    ++setups;
    EXPECT_TRUE(loads.empty() || loads.back() != "finished");
    with_window = environment();
  };
  hooks.page_load = [&](Shell&, std::string_view label, LoadEvent event) {
    EXPECT_EQ(label, "main");
    loads.push_back(event == LoadEvent::Started ? "started" : "finished");
  };
  hooks.run_event = [&](Shell&, RunEvent event) { run_events.push_back(event); };

  Shell shell(build_shell_context(page.table()), options(), hooks, commands);
  self = &shell;
  guint guard = g_timeout_add_seconds(300, +[](gpointer data) -> gboolean {
    ADD_FAILURE() << "the page did not finish its checks";
    static_cast<Shell*>(data)->quit();
    return G_SOURCE_REMOVE;
  }, &shell);
  EXPECT_EQ(shell.run(), 0);
  g_source_remove(guard);
  for (std::thread& worker : workers) worker.join();

  EXPECT_EQ(setups, 1);
  EXPECT_EQ(with_window, started_with);
  EXPECT_EQ(loads, (std::vector<std::string>{"started", "finished"}));
  EXPECT_EQ(run_events, std::vector<RunEvent>{RunEvent::Exit});
  EXPECT_EQ(emitted.load(), 2);
  ASSERT_TRUE(results.is_object()) << results.dump();
  EXPECT_EQ(results["inlineRan"], false);  // the policy refuses a script that is not hashed
  EXPECT_EQ(results["echo"], json({{"ok", true}, {"value", "h\u00e9llo </script>\u2028"}}));
  EXPECT_EQ(results["afterFirst"], 1);
  std::vector<int> in_order(500);
  for (int n = 1; n <= 500; ++n) in_order[n - 1] = n;
  EXPECT_EQ(results["burst"], json(in_order));
  EXPECT_EQ(results["received"], json::parse(R"([{"event": "check:event", "payload": {"n": 1}}])"));
  EXPECT_EQ(results["seen"], json::parse(R"({"title": "Pick", "multiple": true, "filters": ["Text"]})"));
  EXPECT_EQ(results["dialog"], json::parse(R"({"ok": true, "value": null})"));
  EXPECT_EQ(results["unknown"], json::parse(R"({"ok": false, "value": "Command nope not found"})"));
  EXPECT_EQ(results["refused"],
            json::parse(R"({"ok": false, "value": "Command plugin:window|set_title not allowed by ACL"})"));
  EXPECT_EQ(results["dropped"], json::parse(R"({"ok": false, "value": "Command drop ended without an answer"})"));
  EXPECT_EQ(results["thrown"], json::parse(R"({"ok": false, "value": "the handler failed"})"));
  EXPECT_EQ(results["name"], json::parse(R"({"ok": true, "value": "Orvex Desktop"})"));
}

// The button under `widget` whose label is `label`, or null.
GtkButton* button_labelled(GtkWidget* widget, const std::string& label) {
  if (GTK_IS_BUTTON(widget)) {
    const gchar* own = gtk_button_get_label(GTK_BUTTON(widget));
    if (own != nullptr && label == own) return GTK_BUTTON(widget);
  }
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GtkButton* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* child = children; child != nullptr && found == nullptr; child = child->next) {
    found = button_labelled(GTK_WIDGET(child->data), label);
  }
  g_list_free(children);
  return found;
}

GtkWindow* main_window() {
  GtkWindow* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr; item = item->next) {
    if (GTK_IS_APPLICATION_WINDOW(item->data)) found = GTK_WINDOW(item->data);
  }
  g_list_free(windows);
  return found;
}

// Answers the question shown over the window, if any, with its button `answer`; gives what it
// said ("" when none shows). Runs on the GTK main thread.
std::string answer_question(const std::string& answer) {
  std::string asked;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr; item = item->next) {
    if (!GTK_IS_MESSAGE_DIALOG(item->data) || !gtk_widget_get_visible(GTK_WIDGET(item->data))) continue;
    gchar* primary = nullptr;
    gchar* secondary = nullptr;
    g_object_get(item->data, "text", &primary, "secondary-text", &secondary, nullptr);
    asked = std::string(primary != nullptr ? primary : "") + "\n" + (secondary != nullptr ? secondary : "");
    g_free(primary);
    g_free(secondary);
    if (GtkButton* chosen = button_labelled(GTK_WIDGET(item->data), answer)) gtk_button_clicked(chosen);
    break;
  }
  g_list_free(windows);
  return asked;
}

// Runs a page whose script calls "close" {answer, by}: each closes the window as its close button
// does (or, by "quit", as the application's Quit does) and answers the question that shows; gives
// what each close asked, in order.
std::vector<std::string> closes_of(const ShellOptions& options, const char* script) {
  test::FixturePage page;
  page.add("/index.html", R"(<!doctype html><html><head><script type="module" src="/closing.js"></script></head><body></body></html>)")
      .add("/closing.js", script);
  struct Pending {
    std::vector<std::string>* asked;
    PageCall call;
  };
  std::vector<std::string> asked;
  CommandHandler commands = [&asked](PageCall call) {
    if (call.command != "close") return false;
    g_idle_add(+[](gpointer data) -> gboolean {
      GtkWindow* window = main_window();
      gtk_widget_show(GTK_WIDGET(window));  // as the application's page-load hook does
      const json& args = static_cast<Pending*>(data)->call.args;
      if (args.value("by", "") == "quit") {
        g_action_group_activate_action(G_ACTION_GROUP(g_application_get_default()), "quit", nullptr);
      } else {
        gtk_window_close(window);
      }
      // GTK delivers the close from an idle of its own; by this later one it was handled.
      g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, +[](gpointer data) -> gboolean {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        pending->asked->push_back(answer_question(pending->call.args["answer"].get<std::string>()));
        pending->call.responder.resolve(nullptr);
        return G_SOURCE_REMOVE;
      }, data, nullptr);
      return G_SOURCE_REMOVE;
    }, new Pending{&asked, std::move(call)});
    return true;
  };
  Shell shell(build_shell_context(page.table()), options, {}, commands);
  guint guard = g_timeout_add_seconds(300, +[](gpointer data) -> gboolean {
    ADD_FAILURE() << "the window was not closed";
    static_cast<Shell*>(data)->quit();
    return G_SOURCE_REMOVE;
  }, &shell);
  EXPECT_EQ(shell.run(), 0);
  g_source_remove(guard);
  return asked;
}

constexpr const char* kQuestion = "Close without saving your changes?\nWhat you typed here has not been saved and will be lost:\n";

// The page tells the shell what the user would lose; the user's close asks first, keeps the
// window when told to (the page goes on to its second close), and the application's Quit asks
// the same and closes it when told to.
TEST_F(ShellWindowTest, AClosingWindowAsksFirstWhileThePageHoldsUnsavedTexts) {
  const std::vector<std::string> asked = closes_of(options(), R"JS(
const ipc = window.__orvexIpc;
await ipc.invoke('plugin:window|unsaved_texts', { texts: ['Workspace AGENTS.md', 'Comment on report \u201cStudy\u201d'] });
await ipc.invoke('close', { answer: 'Keep editing' });
await ipc.invoke('plugin:window|unsaved_texts', { texts: ['Workspace AGENTS.md'] });
await ipc.invoke('close', { answer: 'Close without saving', by: 'quit' });
)JS");
  EXPECT_EQ(asked, (std::vector<std::string>{
                       std::string(kQuestion) + "\u2022 Workspace AGENTS.md\n\u2022 Comment on report \u201cStudy\u201d",
                       std::string(kQuestion) + "\u2022 Workspace AGENTS.md"}));
}

// Ends this process's web processes (the page's), as a crash would: every descendant whose name
// is WebKit's web process.
void end_web_processes() {
  std::map<pid_t, pid_t> parents;
  std::map<pid_t, std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: comm may hold spaces, so it is read between the parentheses.
    std::size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    parents[std::stoi(name)] = parent;
    names[std::stoi(name)] = line.substr(open + 1, close - open - 1);
  }
  for (const auto& [pid, name] : names) {
    if (!name.starts_with("WebKitWebProces")) continue;
    pid_t up = pid;
    for (int depth = 0; depth < 8 && up > 1 && up != getpid(); ++depth) up = parents[up];
    if (up == getpid()) kill(pid, SIGKILL);
  }
}

// A new document (the page's process ended and the shell loaded the page again) has said
// nothing of what the one before held: the window closes without a question, never waiting on
// the page. A navigation the page asks for itself is refused: its document stays.
TEST_F(ShellWindowTest, AClosingWindowAsksNothingOfANewDocument) {
  test::FixturePage page;
  page.add("/index.html", R"(<!doctype html><html><head><script type="module" src="/visit.js"></script></head><body></body></html>)")
      .add("/visit.js", R"JS(
const ipc = window.__orvexIpc;
const visit = await ipc.invoke('visit', { at: location.href });
if (visit === 1) {
  await ipc.invoke('plugin:window|unsaved_texts', { texts: ['Workspace AGENTS.md'] });
  location.replace('/index.html?again');
  await new Promise((resolve) => setTimeout(resolve, 500));
  await ipc.invoke('end page', { at: location.href });
} else {
  await ipc.invoke('close', { at: location.href });
}
)JS");
  std::vector<std::string> visits;
  std::string asked = "not closed";
  CommandHandler commands = [&](PageCall call) {
    visits.push_back(call.command + " " + call.args.value("at", ""));
    if (call.command == "visit") {
      call.responder.resolve(std::count_if(visits.begin(), visits.end(), [](const std::string& v) { return v.starts_with("visit"); }));
      return true;
    }
    if (call.command == "end page") {
      call.responder.resolve(nullptr);
      g_idle_add(+[](gpointer) -> gboolean {
        end_web_processes();
        return G_SOURCE_REMOVE;
      }, nullptr);
      return true;
    }
    if (call.command != "close") return false;
    g_idle_add(+[](gpointer data) -> gboolean {
      GtkWindow* window = main_window();
      gtk_widget_show(GTK_WIDGET(window));
      gtk_window_close(window);
      g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, +[](gpointer data) -> gboolean {
        *static_cast<std::string*>(data) = answer_question("");
        return G_SOURCE_REMOVE;
      }, data, nullptr);
      return G_SOURCE_REMOVE;
    }, &asked);
    return true;
  };
  Shell shell(build_shell_context(page.table()), options(), {}, commands);
  guint guard = g_timeout_add_seconds(300, +[](gpointer data) -> gboolean {
    ADD_FAILURE() << "the window was not closed";
    static_cast<Shell*>(data)->quit();
    return G_SOURCE_REMOVE;
  }, &shell);
  EXPECT_EQ(shell.run(), 0);
  g_source_remove(guard);
  EXPECT_EQ(asked, "");
  EXPECT_EQ(visits, (std::vector<std::string>{"visit orvex://app/index.html", "end page orvex://app/index.html",
                                              "visit orvex://app/index.html", "close orvex://app/index.html"}));
}

TEST_F(ShellWindowTest, AFailingSetupEndsTheProcessWithItsMessage) {
  ShellHooks hooks;
  hooks.setup = [](Shell&) { throw Error("data root is not a folder"); };
  Shell shell(build_shell_context(page.table()), options(), hooks, [](PageCall) { return false; });
  ::testing::internal::CaptureStderr();
  int status = shell.run();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(status, 0);
  EXPECT_NE(err.find("Failed to setup app: error encountered during setup hook: data root is not a folder"),
            std::string::npos)
      << err;
}

TEST_F(ShellWindowTest, WithoutASessionBusTheDataRootLockKeepsOneInstance) {
  // A launch of its own, in a child process, that finds neither a bus address nor a per-user bus
  // socket from the start, as a real launch without a session bus does. It falls back to the lock
  // in the data root, which it finds held by a running instance.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        unsetenv("XDG_RUNTIME_DIR");
        std::optional<InstanceLock> running = InstanceLock::acquire(options().lock_file);
        int setups = 0;
        int status = 1;
        {
          ShellHooks hooks;
          hooks.setup = [&](Shell& started) {
            ++setups;  // a launch that should not have started ends at once
            started.quit();
          };
          Shell shell(build_shell_context(page.table()), options(), hooks, [](PageCall) { return false; });
          status = shell.run();
        }
        // No window and no start-up: the running instance keeps the data root.
        std::exit(running && status == 0 && setups == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "another instance is running with this data root");
}

}  // namespace
}  // namespace orvex::shell
