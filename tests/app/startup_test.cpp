// The set-up sequence on a temporary data root: what it shares, the start-up event that reaches
// the page through the forwarder, the failure on a data root that cannot be opened, the
// bootstrap report, the start of the diagnostics service, and the drain at exit.
#include "app/startup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/page_assets.h"
#include "app/services.h"
#include "cloud/account_client.h"
#include "cloud/device_auth.h"
#include "codex/commands.h"
#include "codex/manager.h"
#include "config/backend_settings_observer.h"
#include "core/files.h"
#include "core/http_client.h"
#include "core/json.h"
#include "credentials/broker.h"
#include "credentials/oauth_manager.h"
#include "data/container_hydration.h"
#include "devure/manager.h"
#include "ipc/tool_loopback_server.h"
#include "migration/service.h"
#include "optimizers/runs/service.h"
#include "runtime/shared_objects.h"
#include "runtime/supervisor.h"
#include "session/runtime_install_state.h"
#include "storage/journal.h"
#include "storage/migrations.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/page_events.h"
#include "support/roots.h"
#include "terminal/terminal_manager.h"
#include "whisper/runtime.h"

namespace orvex::app {
namespace {

using nlohmann::json;

using test::RecordingPage;

// Counts its stops instead of setting a flag, so a test can tell a second drain from the first:
// two exit events must leave 2 here, not just "stopped".
class StoppingService final : public runtime::ManagedService {
 public:
  std::string_view name() const override { return "probe"; }
  void stop() override { ++stops; }
  int stops = 0;
};

// The snapshot files are laid out first because set-up scrubs them at its very start. Later checks
// follow the shared objects, then the events on the recording page, and finally the drain, which
// has to come last because it stops the services the earlier checks use.
TEST(Startup, SharesTheRuntimeAndItsCompanionsAndPublishesRuntimeReady) {
  test::TempRoots roots;
  auto shared_objects = std::make_shared<contract::SharedObjects>();
  contract::SharedObjects& shared = *shared_objects;
  auto page = std::make_shared<RecordingPage>();
  // Three homes cover three cases: c1 has a real snapshot that must be rewritten, c2 reaches a
  // folder outside the agent's root through a link, and c3 has a file where the folder belongs.
  // Only the first may change, and the other two must not make set-up fail.
  const std::filesystem::path snapshot = roots.root() / "codex" / "homes" / "c1" / "shell_snapshots" / "s.sh";
  test::spit(snapshot, "export OPENAI_API_KEY=sk-live\n");
  // A snapshots folder that is a link to the user's files, and one that is a plain file.
  const std::filesystem::path dotfile = roots.home() / "dotfiles" / ".profile";
  test::spit(dotfile, "export OPENAI_API_KEY=sk-user\n");
  // Only the home is made, not its snapshots folder: creating the symlink on the next line would
  // fail if something already stood at that path.
  std::filesystem::create_directories(roots.root() / "codex" / "homes" / "c2");
  std::filesystem::create_symlink(dotfile.parent_path(), roots.root() / "codex" / "homes" / "c2" / "shell_snapshots");
  test::spit(roots.root() / "codex" / "homes" / "c3" / "shell_snapshots", "not a folder");
  set_up(shared_objects, page);

  // Before anything else, the agent's shell snapshots lost their secrets; nothing else did.
  EXPECT_EQ(test::slurp(snapshot), "export OPENAI_API_KEY='<redacted-by-orvex-desktop>'\n");
  // The rewritten snapshot is readable and writable by its owner alone. The comparison is exact,
  // so a stray group or other bit fails it too.
  EXPECT_EQ(test::mode_of(snapshot), 0600u);
  // The scrub does not go through the link: the key in the user's own file is still there,
  // although homes/c2/shell_snapshots leads to it.
  EXPECT_EQ(test::slurp(dotfile), "export OPENAI_API_KEY=sk-user\n");
  std::shared_ptr<runtime::CoreRuntime> runtime = shared.get<runtime::CoreRuntime>();
  ASSERT_NE(runtime, nullptr);
  // The credential proxy serves, and the agent side reaches it, its receipts and the
  // subscription through their interfaces.
  std::shared_ptr<credentials::CredentialBroker> proxy = shared.get<credentials::CredentialBroker>();
  ASSERT_NE(proxy, nullptr);
  // Comparing the pointers shows that the interface is served by the broker itself and not by a
  // second object with leases of its own. The subscription and the local server are checked in the
  // same way below.
  EXPECT_EQ(shared.get<codex::CredentialLeases>(), proxy);
  EXPECT_NE(shared.get<credentials::ReceiptStore>(), nullptr);
  EXPECT_NE(shared.get<codex::TurnReceipts>(), nullptr);
  EXPECT_NE(shared.get<credentials::oauth::Manager>(), nullptr);
  EXPECT_EQ(shared.get<codex::SubscriptionCredentials>(), shared.get<credentials::oauth::Manager>());
  EXPECT_NE(shared.get<codex::CodexManager>(), nullptr);
  // The agent commands prepare providers with the local inference manager and the sign-in.
  std::shared_ptr<codex::AgentCommandContext> agent_commands = shared.get<codex::AgentCommandContext>();
  ASSERT_NE(agent_commands, nullptr);
  EXPECT_EQ(agent_commands->local, shared.get<devure::LocalServer>());
  EXPECT_NE(agent_commands->local, nullptr);
  EXPECT_EQ(agent_commands->subscription, shared.get<codex::SubscriptionCredentials>());
  // The request carries no token, so 401 is the wanted answer. It proves two things at once: the
  // proxy is already listening when set-up returns, and it turns away a caller without
  // credentials.
  EXPECT_EQ(http::Client().send(http::Request::get(proxy->state()->base_url() + "/v1/models")).status, 401);
  EXPECT_EQ(runtime->storage.database.path(), roots.root() / "orvex.sqlite3");
  // The addresses are compared because the shared storage has to be the runtime's own member. A
  // second storage on the same path would pass a comparison of paths but not this one.
  EXPECT_EQ(shared.get<storage::Storage>().get(), &runtime->storage);
  EXPECT_NE(shared.get<config::BackendSettingsObserver>(), nullptr);
  EXPECT_NE(shared.get<cloud::AccountCloudClient>(), nullptr);
  EXPECT_NE(shared.get<cloud::DeviceAuthManager>(), nullptr);
  EXPECT_NE(shared.get<session::RuntimeInstallState>(), nullptr);
  EXPECT_NE(shared.get<data::ContainerHydrator>(), nullptr);
  EXPECT_NE(shared.get<migration::MigrationService>(), nullptr);
  EXPECT_NE(shared.get<approvals::ApprovalBroker>(), nullptr);
  EXPECT_NE(shared.get<scope::AgentCloser>(), nullptr);
  EXPECT_EQ(shared.get<plugins::PluginRegistry>().get(), &runtime->plugins);
  EXPECT_EQ(runtime->plugins.path(), roots.root() / "plugins" / "optimizers.json");
  // The runtime's one optimizer manager is shared under its own type and the plugins' one, and
  // its statuses reach the page through the relay.
  std::shared_ptr<optimizers::manager::OptimizerManager> optimizer = shared.get<optimizers::manager::OptimizerManager>();
  ASSERT_NE(optimizer, nullptr);
  EXPECT_EQ(optimizer, runtime->optimizer_manager);
  EXPECT_EQ(shared.get<plugins::OptimizerManager>(), optimizer);
  EXPECT_EQ(optimizer->home(), roots.root() / "optimizers");
  EXPECT_EQ(optimizer->refresh().phase, "not_installed");
  // The status travels through a relay to the page, so the test waits for it rather than reading
  // what the page has at this moment.
  EXPECT_TRUE(page->wait_for_member("optimizer:status", "/phase", "not_installed"))
      << "no optimizer:status reached the page";
  ASSERT_NE(shared.get<runtime::ServiceSupervisor>(), nullptr);
  std::vector<std::shared_ptr<runtime::ManagedService>> services = shared.get<runtime::ServiceSupervisor>()->services();
  std::vector<std::string> names;
  for (const auto& service : services) names.push_back(std::string(service->name()));
  // The vectors compare by position, so this pins the order of the services as well as their
  // names. A service added to set-up or moved within it has to be changed here too.
  EXPECT_EQ(names, (std::vector<std::string>{"devure", "optimizer", "whisper", "diagnostics-index", "terminals"}));
  EXPECT_NE(shared.get<whisper::WhisperManager>(), nullptr);

  // The local inference manager is shared under both of its types, and its status relay runs.
  std::shared_ptr<devure::DevureManager> devure = shared.get<devure::DevureManager>();
  ASSERT_NE(devure, nullptr);
  EXPECT_EQ(shared.get<devure::LocalServer>().get(), devure.get());
  EXPECT_EQ(devure->server().status().phase, "unknown");  // nothing started
  devure::DevureStatus relayed;
  // A phase other than the "unknown" just checked, so the event awaited below can be told from the
  // manager's initial status.
  relayed.phase = "unavailable";
  devure->server().set_status(relayed);
  EXPECT_TRUE(page->wait_for_member("devure:status", "/phase", "unavailable")) << "no devure:status reached the page";

  // The forwarder subscribed before the bootstrap task published, so the page gets the event.
  std::optional<json> ready = page->wait_for_member("runtime:event", "/payload/kind", "runtime.ready");
  ASSERT_TRUE(ready) << "no runtime.ready reached the page";
  // The event is nested: the outer object names the origin, its payload is the journal event with
  // kind and source, and that event's own payload holds the details. This is why "payload" appears
  // twice in the path below.
  EXPECT_EQ((*ready)["origin"], "desktop");
  EXPECT_EQ((*ready)["payload"]["source"], "system");
  // The journal head is 0 although "runtime.ready" is itself journaled: the value describes the
  // journal of a fresh data root before this event was added to it.
  EXPECT_EQ((*ready)["payload"]["payload"],
            json({{"databasePath", (roots.root() / "orvex.sqlite3").string()}, {"journalHead", 0}, {"schemaVersion", storage::kLatestSchemaVersion}}));

  std::vector<storage::AppEvent> journal = runtime->journal.events_after(0, 10);
  // Start-up journals "runtime.ready" once; a service may journal its first status diagnostic
  // beside it (the optimizer runtime's "not installed"), in either order.
  EXPECT_EQ(std::count_if(journal.begin(), journal.end(), [](const storage::AppEvent& e) { return e.kind == "runtime.ready"; }), 1);
  for (const storage::AppEvent& e : journal) EXPECT_TRUE(e.kind == "runtime.ready" || e.kind == "diagnostic.event") << e.kind;

  // A terminal's events reach the page, and the exit's drain hangs up its shell.
  std::shared_ptr<terminal::TerminalManager> terminals = shared.get<terminal::TerminalManager>();
  ASSERT_NE(terminals, nullptr);
  // Set before the terminal is created, so that the test does not depend on the login shell of
  // whoever runs it.
  roots.env().set("SHELL", "/bin/sh");
  terminals->create({"w", roots.root().string(), std::nullopt, std::nullopt, std::nullopt});
  // Waiting for output first makes sure the shell is really running, so the drain has something to
  // hang up.
  EXPECT_TRUE(page->wait_for_member("terminal:event", "/kind", "output")) << "no terminal output reached the page";
  drain_services(shared);
  std::optional<json> exit = page->wait_for_member("terminal:event", "/kind", "exit");
  ASSERT_TRUE(exit) << "no exit event after the drain";
  // A process ended by a signal is reported in the shell's manner, as 128 plus the signal number.
  // SIGHUP is 1, so the exit code is 129.
  EXPECT_EQ((*exit)["exitCode"], 128 + SIGHUP);
  // The drain also stopped the log index, which records that in its descriptor.
  EXPECT_EQ(json::parse(read_file(roots.root() / "diagnostics" / "descriptor.json"))["state"], "stopped");
}

TEST(Startup, StartsTheToolLoopbackServerAndSaysWhereItListens) {
  test::TempRoots roots;
  auto shared = std::make_shared<contract::SharedObjects>();
  ::testing::internal::CaptureStderr();
  // Standard error is already being captured here, because the start-up task writes its line while
  // set-up runs or after it has returned.
  set_up(shared, std::make_shared<RecordingPage>());
  // The start-up task shares the server once it serves and has said so.
  std::shared_ptr<ipc::ToolLoopbackServer> server;
  // Polls up to 1000 times with 10 ms between, about ten seconds in all. The assignment inside the
  // condition keeps the server that ended the loop. Because the task logs before it shares,
  // finding the server also means the log line has been written.
  for (int i = 0; i < 1000 && !(server = shared->get<ipc::ToolLoopbackServer>()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Ends the capture before the first assertion, so that a failure can print the log and standard
  // error is restored however the test ends.
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_NE(server, nullptr) << log;

  std::filesystem::path file = roots.root() / "visuals-ipc.json";
  json written = json::parse(read_file(file));
  std::string url = written["url"], token = written["token"];
  EXPECT_EQ(written["path"], file.string());
  EXPECT_EQ(std::filesystem::status(file).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_NE(log.find("Visuals IPC listening at " + url + " (token written to " + file.string() + ")\n"),
            std::string::npos)
      << log;
  // The log line says where the token is kept but must not contain the token itself.
  EXPECT_EQ(log.find(token), std::string::npos);

  http::Client client;
  http::Response health = client.send(http::Request::get(url + "/health").bearer(token));
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.json(), json({{"ok", true}, {"service", "orvex-visuals-ipc"}}));
  // The areas' route families are in the served table.
  http::Response plugin = client.send(http::Request::get(url + "/v1/plugins/optimizers").bearer(token));
  EXPECT_EQ(plugin.status, 200) << plugin.body;
  EXPECT_EQ(plugin.json()["phase"], "not_installed");
}

TEST(Startup, ADataRootThatIsAFileEndsSetUpBeforeAnythingIsShared) {
  test::TempRoots roots;
  std::filesystem::path file = roots.root() / "plain-file";
  std::ofstream(file) << "x";
  roots.env().set("ORVEX_DESKTOP_DATA_ROOT", file.string());
  // The scrub runs before the runtime opens. Pointing the agent's root away from the plain file
  // lets set-up get past the scrub, so that the failure checked here comes from opening the data
  // root.
  roots.env().set("ORVEX_CODEX_HOME", (roots.root() / "codex").string());  // the scrub finds nothing

  auto shared_objects = std::make_shared<contract::SharedObjects>();
  contract::SharedObjects& shared = *shared_objects;
  auto page = std::make_shared<RecordingPage>();
  try {
    set_up(shared_objects, page);
    FAIL() << "set-up succeeded on a regular file";
  } catch (const Error& failure) {
    // The storage failure follows the prefix with its cause: what could not be made, and why.
    EXPECT_EQ(failure.message(), "open CoreRuntime: create app data " + file.string() + ": Not a directory (os error 20)");
    // The message already contains every cause, so the chain adds nothing to it.
    EXPECT_EQ(failure.chain(), failure.message());
  }
  EXPECT_EQ(shared.get<runtime::CoreRuntime>(), nullptr);
  EXPECT_EQ(shared.get<runtime::ServiceSupervisor>(), nullptr);
  EXPECT_EQ(shared.get<config::BackendSettingsObserver>(), nullptr);
}

TEST(Startup, ASnapshotThatCannotBeScrubbedEndsSetUpBeforeTheDatabase) {
  test::TempRoots roots;
  test::spit(roots.root() / "codex" / "homes", "a file where the homes folder belongs");
  auto shared_objects = std::make_shared<contract::SharedObjects>();
  try {
    set_up(shared_objects, std::make_shared<RecordingPage>());
    FAIL() << "set-up went on";
  } catch (const Error& failure) {
    const std::string agent_root = (roots.root() / "codex").string();
    EXPECT_EQ(failure.message(), "could not scrub provider secrets from Codex shell snapshots, so a credential may "
                                 "remain in cleartext under " + agent_root + ": read " + agent_root +
                                     "/homes: Not a directory (os error 20)");
  }
  // The missing database file shows the order: the scrub failed before anything opened the store.
  EXPECT_FALSE(std::filesystem::exists(roots.root() / "orvex.sqlite3"));
  EXPECT_EQ(shared_objects->get<runtime::CoreRuntime>(), nullptr);
}

TEST(Startup, ABootstrapThatCannotJournalSaysSoInOneLine) {
  test::TempRoots roots;
  std::shared_ptr<runtime::CoreRuntime> runtime = runtime::CoreRuntime::open_default();
  // The trigger aborts each insert into the events table while the database stays open and
  // otherwise usable. This makes the journaling step fail on its own, and "refused" becomes the
  // innermost cause in the reported line.
  runtime->storage.database.with_conn([](storage::Connection& conn) {
    conn.execute_batch("CREATE TRIGGER refuse BEFORE INSERT ON events BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  });
  RecordingPage page;
  approvals::ApprovalBroker broker(runtime->persistence());
  ::testing::internal::CaptureStderr();
  run_bootstrap(*runtime, broker, page);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "CoreRuntime bootstrap failed: emit runtime.ready: insert journal event: refused\n");
  // A failed journal entry is reported but does not end the bootstrap: the diagnostics service,
  // started after it, is running.
  EXPECT_TRUE(runtime->diagnostics->started()) << "the next steps still run";
}

TEST(Startup, TheBootstrapInterruptsTheAgentTurnAPreviousProcessLeftRunning) {
  test::TempRoots roots;
  std::shared_ptr<runtime::CoreRuntime> runtime = runtime::CoreRuntime::open_default();
  codex::CodexSessionRecord left{"s1", "thr-1", "/w", "m", "openrouter", "Router", "http://127.0.0.1:7333/v1", "running"};
  // The record is written before the manager is created, just as a process that ended in the
  // middle of a turn would have left it, with the status "running".
  test::spit(roots.root() / "codex" / "threads.json", codex::home::records_text({{"s1", left}}));
  codex::CodexManager agents(runtime->persistence(), nullptr);
  RecordingPage page;
  approvals::ApprovalBroker broker(runtime->persistence());
  run_bootstrap(*runtime, broker, page, &agents);
  EXPECT_EQ(agents.list().at(0).status, "interrupted");
  // Checked in the file as well as in memory, so that the next process does not find the turn
  // running again.
  EXPECT_EQ(codex::home::load_records(agents.records_path()).at("s1").status, "interrupted");
}

TEST(Startup, AnUnknownBackendProfileEndsSetUp) {
  test::TempRoots roots;
  roots.env().set("ORVEX_VANTEL_PROFILE", "nope");
  auto shared = std::make_shared<contract::SharedObjects>();
  try {
    set_up(shared, std::make_shared<RecordingPage>());
    FAIL() << "set-up succeeded with an unknown profile";
  } catch (const Error& failure) {
    EXPECT_EQ(failure.message(),
              "open CoreRuntime: resolve Orvex backend: Desktop profile `nope` has no source-owned backend route; "
              "network access is blocked");
  }
  EXPECT_EQ(shared->get<runtime::CoreRuntime>(), nullptr);
}

TEST(Startup, TheMainPageLoadStartsTheSharedDiagnosticsServiceUnlessStarted) {
  test::TempRoots roots;
  Application application;
  shell::ShellHooks hooks = application.hooks();
  shell::Shell shell(shell::build_shell_context(embedded_page()), {}, {}, {});
  hooks.page_load(shell, "main", shell::LoadEvent::Finished);  // before set-up: nothing to start

  // The runtime is opened and shared without the full set-up, so no bootstrap task runs and only
  // the page-load hook can start the diagnostics service.
  std::shared_ptr<runtime::CoreRuntime> runtime = runtime::CoreRuntime::open_default();
  runtime::register_shared_objects(runtime, *application.shared());
  EXPECT_EQ(application.shared()->get<diagnostics::DiagnosticsService>(), runtime->diagnostics);
  EXPECT_EQ(runtime->diagnostics->root(), roots.root() / "diagnostics");
  // Each of these two calls misses one condition: the first has the wrong page, the second the
  // wrong load event. Neither may start the service.
  hooks.page_load(shell, "other", shell::LoadEvent::Finished);
  hooks.page_load(shell, "main", shell::LoadEvent::Started);
  EXPECT_FALSE(runtime->diagnostics->started());
  hooks.page_load(shell, "main", shell::LoadEvent::Finished);
  EXPECT_TRUE(runtime->diagnostics->started());
  // Starting is idempotent and returns whether this call did it. The page load and the bootstrap
  // may therefore come in either order, and the later one gets false.
  EXPECT_FALSE(diagnostics::DiagnosticsService::start(runtime->diagnostics)) << "the bootstrap task finds it started";
}

// The exit's one path in the order the application runs it: the optimizer workers end their runs
// while the managed services (the optimizer runtime among them) still run, and no worker starts
// afterwards.
TEST(Startup, TheExitStopsTheOptimizerWorkersBeforeTheManagedServices) {
  test::TempRoots roots;
  auto shared_objects = std::make_shared<contract::SharedObjects>();
  set_up(shared_objects, std::make_shared<RecordingPage>());
  std::shared_ptr<optimizers::OptimizerService> optimizers = shared_objects->get<optimizers::OptimizerService>();
  ASSERT_NE(optimizers, nullptr);

  std::mutex mutex;
  std::vector<std::string> order;
  // The worker records from its own thread, so the list is guarded by a mutex.
  auto record = [&](std::string what) {
    std::lock_guard lock(mutex);
    order.push_back(std::move(what));
  };
  class LastService final : public runtime::ManagedService {
   public:
    explicit LastService(std::function<void()> stopped) : stopped_(std::move(stopped)) {}
    std::string_view name() const override { return "last"; }
    void stop() override { stopped_(); }

   private:
    std::function<void()> stopped_;
  };
  shared_objects->get<runtime::ServiceSupervisor>()->register_service(
      std::make_shared<LastService>([&] { record("services"); }));
  // The worker ends only when a stop is requested, so "worker" can enter the list only through the
  // drain.
  optimizers->spawn_worker("run-1", [&](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    record("worker");
  });

  drain_services(*shared_objects);
  // Both entries are present as soon as the drain returns, which shows that it waits for the
  // worker to finish instead of only asking it to stop.
  EXPECT_EQ(order, (std::vector<std::string>{"worker", "services"}));
  EXPECT_EQ(test::error_message([&] { optimizers->spawn_worker("run-2", [](std::stop_token) {}); }),
            "the application is stopping");
}

TEST(Startup, EachExitEventDrainsTheSharedSupervisor) {
  contract::SharedObjects shared;
  drain_services(shared);  // before set-up: nothing to stop, nothing fails

  auto supervisor = std::make_shared<runtime::ServiceSupervisor>();
  auto service = std::make_shared<StoppingService>();
  supervisor->register_service(service);
  shared.put(supervisor);

  // The run-event hook drains on the exit request and again on the exit.
  Application application;
  // The same supervisor sits in two registries, the application's and the local one, so the hooks
  // and the direct drain count on one service.
  application.shared()->put(supervisor);
  shell::ShellHooks hooks = application.hooks();
  ASSERT_TRUE(hooks.run_event);
  shell::Shell shell(shell::build_shell_context(embedded_page()), {}, {}, {});
  hooks.run_event(shell, shell::RunEvent::ExitRequested);
  hooks.run_event(shell, shell::RunEvent::Exit);
  // The supervisor does not remember an earlier drain: each one calls stop again, here twice and
  // then a third time below. A managed service must therefore tolerate being stopped more than
  // once.
  EXPECT_EQ(service->stops, 2);
  drain_services(shared);
  EXPECT_EQ(service->stops, 3);
}

}  // namespace
}  // namespace orvex::app
