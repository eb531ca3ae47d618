/*
 * Opens real runtimes on a temporary data root and checks what opening, reloading, writing and
 * sharing leave behind. A write goes to the journal first and to the broadcast after it, so the
 * tests compare what a receiver gets with what events_after returns. A receiver sees nothing sent
 * before it subscribed, which is why the tests subscribe ahead of the write they watch. Failures
 * are read from the error's outermost message or from its whole chain of causes.
 */
#include "runtime/core_runtime.h"

#include <gtest/gtest.h>

#include <fstream>

#include "artifacts/seal.h"
#include "config/backend.h"
#include "contract/dispatcher.h"
#include "core/json.h"
#include "data/commands.h"
#include "runtime/commands.h"
#include "runtime/shared_objects.h"
#include "storage/migrations.h"
#include "support/page_events.h"
#include "support/roots.h"
#include "support/test_app.h"
#include "visual_registry/visual_registry.h"

namespace orvex::runtime {
namespace {

using storage::AppEvent;
using storage::EventAppend;
using storage::EventSource;

using test::RecordingPage;

// Each test starts with a runtime already opened on a fresh root; a test that opens the same root
// again is therefore testing a second opening.
class CoreRuntimeTest : public ::testing::Test {
 protected:
  // Runs raw SQL on the runtime's own database, past its services, so nothing is journaled or
  // broadcast for the change.
  void exec(const std::string& sql) {
    runtime_->storage.database.with_conn([&](storage::Connection& conn) { conn.execute_batch(sql); });
  }
  // Makes every journal insert fail from now on, as a full or broken database would.
  void refuse_journal_writes() {
    // ABORT undoes the insert and hands its text up as the SQLite error, which the tests look for
    // in the error chain. Reading the journal still works, so a test can show that it stayed
    // empty.
    exec("CREATE TRIGGER refuse_events BEFORE INSERT ON events BEGIN SELECT RAISE(ABORT, 'journal refused'); END;");
  }
  static EventAppend append_of(std::string kind) {
    EventAppend append;
    append.source = EventSource::System;
    append.kind = std::move(kind);
    append.payload = {{"n", 1}};
    return append;
  }

  // The order of these two members matters: the temporary root must be in place before
  // open_default looks for it, and members are destroyed in reverse, so the fixture lets go of the
  // runtime before the root goes.
  test::TempRoots roots_;
  std::shared_ptr<CoreRuntime> runtime_ = CoreRuntime::open_default();
};

TEST_F(CoreRuntimeTest, OpenDefaultLaysOutTheDataRootSilently) {
  ::testing::internal::CaptureStderr();
  // The fixture has opened this root before the capture began, so the silence is that of opening a
  // root that is already laid out.
  std::shared_ptr<CoreRuntime> again = CoreRuntime::open_default();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  const std::filesystem::path root = roots_.root();
  EXPECT_EQ(again->storage.database.path(), root / "orvex.sqlite3");
  EXPECT_EQ(again->store_root, root / "store");
  EXPECT_EQ(again->data.content_root(), root / "store");
  for (const char* folder : {"store/blobs", "store/previews", "store/traces", "store/exports", "logs"}) {
    EXPECT_TRUE(std::filesystem::is_directory(root / folder)) << folder;
  }
  EXPECT_EQ(again->storage.diagnostics().schema_version, storage::kLatestSchemaVersion);
  EXPECT_TRUE(again->persistence().attached());
}

TEST_F(CoreRuntimeTest, OpenReportsTheStorageFailureUnchanged) {
  std::filesystem::path file = roots_.root() / "not-a-folder";
  // The unnamed stream closes at the end of the statement, so the file is on disk before open
  // tries to create a folder beneath it.
  std::ofstream(file) << "x";
  try {
    CoreRuntime::open(file / "root");
    FAIL() << "opened under a regular file";
  } catch (const Error& e) {
    // The outermost message is the storage layer's own, which shows that open puts no context of
    // its own in front. The backend failure in the next test does get a prefix.
    EXPECT_EQ(e.message(), "create app data " + (file / "root").string());
  }
}

TEST_F(CoreRuntimeTest, OpenFailsOnABackendProfileWithoutARoute) {
  // From the environment and from config.toml alike; the database was opened before.
  struct Case {
    const char* env;
    const char* file;
    const char* profile;
  };
  // The first case names the profile in the environment over an empty config file; the second sets
  // no variable, so "Prod" can come only from the file.
  for (const Case& c : {Case{"nope", "", "nope"}, Case{nullptr, "[vantel]\nprofile = \"Prod\"\n", "Prod"}}) {
    test::ScopedEnv env;
    if (c.env) env.set("ORVEX_VANTEL_PROFILE", c.env);
    std::ofstream(roots_.config_path()) << c.file;
    try {
      CoreRuntime::open(roots_.root() / "other");
      FAIL() << c.profile;
    } catch (const Error& e) {
      EXPECT_EQ(e.chain(), std::string("resolve Orvex backend: Desktop profile `") + c.profile +
                               "` has no source-owned backend route; network access is blocked");
    }
    // A failed opening leaves the database file behind. Both cases use the same folder, so the
    // second one opens over what the first one left.
    EXPECT_TRUE(std::filesystem::exists(roots_.root() / "other" / "orvex.sqlite3"));
  }
}

// The fixture's runtime was opened without a key, so it has no client, and resuming the providers
// then finds nothing to do and returns 0.
TEST_F(CoreRuntimeTest, TheResearchAgentClientExistsOnlyWithAnApiKeyAndFollowsAReload) {
  EXPECT_FALSE(runtime_->vantel->has_client());
  // The providers must refer to the very object the runtime holds; with a separate copy, a reload
  // would not reach them.
  EXPECT_EQ(&runtime_->vantel_providers->runtime(), runtime_->vantel.get());
  EXPECT_EQ(runtime_->resume_vantel_providers_inner(true), 0u);

  test::ScopedEnv env;
  env.set("ORVEX_API_KEY", "key-1");
  std::shared_ptr<CoreRuntime> keyed = CoreRuntime::open(roots_.root() / "keyed");
  ASSERT_TRUE(keyed->vantel->has_client());
  EXPECT_EQ(keyed->vantel->client()->base_url(), config::resolve().backend_url + "/");

  // Each change of the environment is followed by a reload, in both directions: one runtime opened
  // with a key loses its client, and the one opened without a key gains one, with no need to open
  // again.
  env.unset("ORVEX_API_KEY");
  keyed->reload_vantel_config();
  EXPECT_FALSE(keyed->vantel->has_client());
  env.set("ORVEX_API_KEY", "key-2");
  runtime_->reload_vantel_config();
  EXPECT_TRUE(runtime_->vantel->has_client());
}

TEST_F(CoreRuntimeTest, OpenCanonicalizesStoredVisualBindingsAndSaysSoOnce) {
  // The row goes in after the fixture's opening, so the next opening is the first to see it. Its
  // bindings are a bare property bag, the form that the backfill upgrades.
  exec("INSERT INTO visuals (id, title, template_id, status, renderer_kind, bindings_json, created_at, updated_at) "
       "VALUES ('vis_1', 't', 'tpl', 'draft', 'template', '{\"a\":1}', 'c', 'u')");
  ::testing::internal::CaptureStderr();
  CoreRuntime::open_default();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "orvex-desktop: upgraded visual vis_1 rev 1 bindings (upgraded_prop_bag)\n"
            "orvex-desktop: visual bindings backfill scanned 1, upgraded 1, refused 0\n");
  ::testing::internal::CaptureStderr();
  // The upgraded bindings were stored, so this opening finds nothing to change and prints not even
  // the summary line.
  CoreRuntime::open_default();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  // A row that cannot even be read ends the opening.
  exec("UPDATE visuals SET bindings_json = X'7B7D'");
  // The update put a blob where the reader expects text. Unlike a bag in an older form, which is
  // upgraded, a value of the wrong column type stops the opening.
  try {
    CoreRuntime::open_default();
    FAIL() << "opened over an unreadable visual row";
  } catch (const Error& e) {
    // Searching with rfind from position 0 tests for a prefix only; the text after it is the
    // underlying cause and is left open.
    EXPECT_EQ(e.chain().rfind("canonicalize persisted visual bindings: read visual bindings: ", 0), 0u) << e.chain();
  }
}

TEST_F(CoreRuntimeTest, EventsSentBeforeAnySubscriptionReachNobody) {
  AppEvent first = runtime_->append_and_broadcast(append_of("a"));
  EXPECT_GT(first.sequence, 0);
  // Without a subscriber the event still reaches the journal, so a late listener has to catch up
  // from there and not from the broadcast.
  EXPECT_EQ(runtime_->journal.events_after(0, 10), std::vector<AppEvent>{first});

  auto receiver = runtime_->events.subscribe();
  EXPECT_EQ(receiver.try_recv().status(), RecvStatus::empty);
  AppEvent second = runtime_->append_and_broadcast(append_of("b"));
  Recv<AppEvent> got = receiver.try_recv();
  ASSERT_TRUE(got);
  // The event returned to the caller and the one broadcast are equal, sequence included, so the
  // number given by the journal is already set when the event is sent.
  EXPECT_EQ(*got, second);
  EXPECT_EQ(second.sequence, first.sequence + 1);
}

// The journal comes before the broadcast: an event that could not be stored must not be seen by a
// listener, who could never find it again by its sequence.
TEST_F(CoreRuntimeTest, AFailedJournalWriteIsReturnedAndNothingIsSent) {
  auto receiver = runtime_->events.subscribe();
  refuse_journal_writes();
  RecordingPage page;
  try {
    // This form also takes the page, yet after the failure neither the page nor the receiver has
    // anything.
    runtime_->append_and_broadcast(page, append_of("a"));
    FAIL() << "the append succeeded";
  } catch (const Error& e) {
    EXPECT_NE(e.chain().find("journal refused"), std::string::npos) << e.chain();
  }
  EXPECT_EQ(receiver.try_recv().status(), RecvStatus::empty);
  EXPECT_EQ(page.count(), 0u);
  EXPECT_TRUE(runtime_->journal.events_after(0, 10).empty());
}

// This call only sends. An empty optional is ignored, and a given event goes out with the sequence
// it came with, 42 here, while the journal stays empty; the caller must have committed it already.
TEST_F(CoreRuntimeTest, BroadcastCommittedSendsOnlyAGivenEvent) {
  auto receiver = runtime_->events.subscribe();
  runtime_->broadcast_committed(std::nullopt);
  EXPECT_EQ(receiver.try_recv().status(), RecvStatus::empty);
  AppEvent event;
  event.sequence = 42;
  event.kind = "visual.show";
  runtime_->broadcast_committed(event);
  EXPECT_EQ(receiver.try_recv()->sequence, 42);
  EXPECT_TRUE(runtime_->journal.events_after(0, 10).empty());
}

TEST_F(CoreRuntimeTest, BootstrapJournalsRuntimeReadyWithTheHeadBeforeIt) {
  auto receiver = runtime_->events.subscribe();
  RecordingPage page;
  // The head is read before the ready event is appended. On a new root it is 0 and the event
  // itself gets sequence 1; the second bootstrap then reports head 1 and gets sequence 2.
  AppEvent ready = runtime_->bootstrap(page);
  EXPECT_EQ(ready.kind, "runtime.ready");
  EXPECT_EQ(ready.source, EventSource::System);
  // The expected payload has its keys in alphabetical order, and the path goes through json::quote
  // so that characters JSON must escape still match.
  EXPECT_EQ(storage::payload_text(ready.payload),
            R"({"databasePath":)" + json::quote((roots_.root() / "orvex.sqlite3").string()) +
                R"(,"journalHead":0,"schemaVersion":)" + std::to_string(storage::kLatestSchemaVersion) + "}");
  EXPECT_EQ(ready.sequence, 1);
  EXPECT_EQ(*receiver.try_recv(), ready);
  // Though bootstrap is handed the page, it emits nothing on it directly; the event goes out by
  // the broadcast.
  EXPECT_EQ(page.count(), 0u);

  AppEvent again = runtime_->bootstrap(page);
  EXPECT_EQ(again.payload["journalHead"], 1);
  EXPECT_EQ(again.sequence, 2);
}

TEST_F(CoreRuntimeTest, BootstrapNamesAFailedAppendAndKeepsItsCause) {
  refuse_journal_writes();
  RecordingPage page;
  try {
    runtime_->bootstrap(page);
    FAIL() << "bootstrap succeeded";
  } catch (const Error& e) {
    // The outer message names the step that failed, and the chain still holds the SQLite text
    // beneath it.
    EXPECT_EQ(e.message(), "emit runtime.ready");
    EXPECT_NE(e.chain().find("journal refused"), std::string::npos) << e.chain();
  }
}

TEST_F(CoreRuntimeTest, ContainerWritesSendTheirEventOnlyAfterTheyCommitted) {
  auto receiver = runtime_->events.subscribe();
  data::ContainerUpsert upsert;
  upsert.base_url = "http://127.0.0.1:9/";
  upsert.status = "ready";
  data::ContainerDeployment registered = runtime_->register_container(upsert);
  // The trailing slash is dropped on registration, so the stored address differs from the one
  // passed in.
  EXPECT_EQ(registered.base_url, "http://127.0.0.1:9");
  data::ContainerDeployment probed = runtime_->update_container_hydration(
      registered.id, "unhealthy", {{"ok", false}}, {{"note", "x"}}, std::string("harbor"));
  EXPECT_EQ(probed.status, "unhealthy");
  EXPECT_EQ(probed.task_family, "harbor");
  data::ContainerDeployment rolled = runtime_->update_container_last_rollout(registered.id, "roll-1");
  EXPECT_EQ(rolled.last_rollout_id, "roll-1");
  // The value is read back from the store as well, since the returned record alone would not show
  // that the row changed. There is still one container, as the later calls update the row by its
  // id.
  EXPECT_EQ(runtime_->data.get_container(registered.id).last_rollout_id, "roll-1");
  EXPECT_EQ(runtime_->data.list_containers().size(), 1u);

  // Each event arrives as journaled, in the order of the writes.
  std::vector<AppEvent> journaled = runtime_->journal.events_after(0, 10);
  ASSERT_EQ(journaled.size(), 3u);
  const char* kinds[] = {"container.registered", "container.probed", "container.rollout.completed"};
  // Comparing whole events, and not just their kinds, shows that the broadcast carries the
  // journaled sequence and payload too.
  for (std::size_t i = 0; i < 3; ++i) {
    Recv<AppEvent> sent = receiver.try_recv();
    ASSERT_TRUE(sent) << kinds[i];
    EXPECT_EQ(sent->kind, kinds[i]);
    EXPECT_EQ(*sent, journaled[i]) << kinds[i];
  }

  // An unknown id fails, and neither a row change nor an event is left.
  for (int which = 0; which < 2; ++which) {
    try {
      if (which == 0) runtime_->update_container_hydration("ctr_none", "ready", {}, {}, std::nullopt);
      if (which == 1) runtime_->update_container_last_rollout("ctr_none", "roll-2");
      FAIL() << which;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "container not found: ctr_none");
    }
  }
  EXPECT_EQ(receiver.try_recv().status(), RecvStatus::empty);
  EXPECT_EQ(runtime_->journal.events_after(0, 10).size(), 3u);
}

// A shared part points at a member of the runtime but shares ownership of the whole runtime, so a
// holder of just the data store keeps every other part valid as well.
TEST_F(CoreRuntimeTest, SharedPartsAreTheRuntimesOwnAndKeepItAlive) {
  auto objects = std::make_shared<contract::SharedObjects>();
  register_shared_objects(runtime_, *objects);
  EXPECT_EQ(objects->get<CoreRuntime>(), runtime_);
  EXPECT_EQ(objects->get<storage::Storage>().get(), &runtime_->storage);
  EXPECT_EQ(objects->get<storage::EventJournal>().get(), &runtime_->journal);
  EXPECT_EQ(objects->get<data::DataStore>().get(), &runtime_->data);
  EXPECT_EQ(objects->get<storage::CommittedEvents>().get(), &runtime_->events);
  EXPECT_EQ(objects->get<session::SessionService>().get(), &runtime_->sessions);
  EXPECT_EQ(objects->get<session::RunService>().get(), &runtime_->runs);
  EXPECT_EQ(objects->get<cloud::vantel::VantelService>().get(), &runtime_->vantel_service);

  // A page command reaches the runtime's data store through the shared parts, and the event
  // of its write arrives on the runtime's broadcast after the commit.
  auto receiver = runtime_->events.subscribe();
  // The weak pointer watches the runtime's life without prolonging it.
  std::weak_ptr<CoreRuntime> weak = runtime_;
  std::shared_ptr<data::DataStore> store = objects->get<data::DataStore>();
  // From here on runtime_ is null and must not be used; the runtime lives through the shared
  // objects and the store.
  runtime_.reset();
  ASSERT_FALSE(weak.expired());

  // The dispatcher sits in an optional so that it can be destroyed before the end of the test,
  // ahead of the last check on the weak pointer.
  std::optional<contract::Dispatcher> dispatcher;
  {
    contract::CommandRegistry registry;
    register_all_commands(registry);
    // The task runner calls each task at once on this thread, so a command has finished by the
    // time handle returns.
    dispatcher.emplace(std::move(registry),
                       contract::Dispatcher::Environment{objects, nullptr, [](std::function<void()> task) { task(); }});
  }
  std::filesystem::path seal = roots_.root() / "seal.json";
  std::ofstream(seal) << R"({"schema_version":"orvex.trace.zorozi-vudu.v1","stream":{"id":"s","closed":true},)"
                         R"("events":[]})";
  // The responder writes into a local by reference, which holds only because tasks run inline;
  // with a runner that put them off, the local could be gone. A command that never answers shows
  // up as "unanswered".
  auto call = [&](const std::string& command, nlohmann::json arguments) {
    std::pair<bool, std::string> answer{false, "unanswered"};
    dispatcher->handle({command, std::move(arguments), contract::Responder([&](bool ok, std::string body) {
                          answer = {ok, std::move(body)};
                        })});
    return answer;
  };
  auto ingest = call("data_traces_ingest", {{"request", {{"sourcePath", seal.string()}}}});
  ASSERT_TRUE(ingest.first) << ingest.second;
  Recv<AppEvent> event = receiver.try_recv();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind, "trace.bundle.quarantined");
  // The quarantined bundle gives an event but adds nothing to the count of traces.
  EXPECT_EQ(store->counts().traces, 0);

  // The storage layer's rows take the storage part of the same runtime.
  auto events = call("core_events_after", {{"afterSequence", 0}});
  ASSERT_TRUE(events.first) << events.second;
  EXPECT_NE(events.second.find("trace.bundle.quarantined"), std::string::npos) << events.second;

  // The store, the dispatcher and the shared objects are the last owners. The receiver is still in
  // scope when the weak pointer expires, so a subscription does not keep the runtime alive.
  store.reset();
  dispatcher.reset();
  objects.reset();
  EXPECT_TRUE(weak.expired());
}

// The runtime's one optimizer service holds the manager the runtime was opened with (one on the
// default home when none is given), reports to the runtime's diagnostics service, is shared with
// the commands and sends its appends on the runtime's broadcast.
TEST_F(CoreRuntimeTest, TheOptimizerServiceIsSharedWithTheManagerAndDiagnostics) {
  EXPECT_EQ(runtime_->optimizers.manager(), runtime_->optimizer_manager);
  EXPECT_EQ(runtime_->optimizer_manager->home(), roots_.root() / "optimizers");
  // False means that the slot was filled during opening and this call changed nothing.
  EXPECT_FALSE(runtime_->optimizer_manager->attach_diagnostics(runtime_->diagnostics));  // filled already
  {
    test::ScopedEnv env;
    env.set("ORVEX_OPTIMIZER_HOME", (roots_.root() / "elsewhere").string());
    // The variable wins over the default folder inside the root. The runtime made here lives only
    // until the end of this statement.
    EXPECT_EQ(CoreRuntime::open(roots_.root())->optimizer_manager->home(), roots_.root() / "elsewhere");
  }
  // A manager passed to open is used as it is, and the service and the runtime then share that one
  // instance.
  auto manager = optimizers::manager::OptimizerManager::with_home(roots_.root() / "opt");
  std::shared_ptr<CoreRuntime> runtime = CoreRuntime::open(roots_.root(), manager);
  EXPECT_EQ(runtime->optimizers.manager(), manager);
  EXPECT_EQ(runtime->optimizer_manager, manager);
  EXPECT_EQ(runtime->optimizers.visuals(), &runtime->visual_registry);
  EXPECT_EQ(runtime->optimizers.diagnostics(), runtime->diagnostics);
  // A second attach is refused even when it offers null, so the diagnostics service set at opening
  // cannot be cleared this way.
  EXPECT_FALSE(runtime->optimizers.attach_diagnostics(nullptr));
  EXPECT_EQ(runtime->optimizers.diagnostics(), runtime->diagnostics);

  auto objects = std::make_shared<contract::SharedObjects>();
  register_shared_objects(runtime, *objects);
  std::shared_ptr<optimizers::OptimizerService> shared = objects->get<optimizers::OptimizerService>();
  ASSERT_EQ(shared.get(), &runtime->optimizers);

  optimizers::OptimizerRunRecord run;
  run.schema_version = "optimizer_run.v1";
  run.id = "r1";
  run.algorithm_id = "gepa";
  run.status = "queued";
  run.source = "local";
  run.created_at = "2026-08-09T14:00:00+00:00";
  shared->persist_run(run);
  // Subscribing after persist_run makes sure that the event received comes from the append and not
  // from storing the run.
  auto receiver = runtime->events.subscribe();
  shared->append("r1", {});
  Recv<AppEvent> event = receiver.try_recv();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind, "optimizer.run.updated");
}

// The runtime's one visual registry is shared with the commands, publishes on the runtime's
// broadcast and reports to the runtime's diagnostics service.
TEST_F(CoreRuntimeTest, TheVisualRegistryIsSharedWithItsDiagnostics) {
  const std::filesystem::path templates = roots_.root() / "templates";
  std::filesystem::create_directories(templates / "families" / "diagram.mermaid.v1");
  std::ofstream(templates / "families" / "diagram.mermaid.v1" / "template.json")
      << R"({"schemaVersion":"orvex.visual-template.v1","id":"diagram.mermaid.v1","version":"1.0.0"})";
  // The runtime is already open at this point, so these variables take effect only because they
  // are read when a visual is made.
  roots_.env().set("ORVEX_VISUALS_ROOT", templates.string());
  roots_.env().set("ORVEX_MERMAID_IN_PROCESS", "1");  // this test program is no render child

  auto objects = std::make_shared<contract::SharedObjects>();
  register_shared_objects(runtime_, *objects);
  EXPECT_EQ(objects->get<visual_registry::VisualRegistry>().get(), &runtime_->visual_registry);
  contract::CommandRegistry commands;
  register_all_commands(commands);
  contract::Dispatcher dispatcher(std::move(commands),
                                  contract::Dispatcher::Environment{objects, std::make_shared<test::TestApp>(),
                                                                    [](std::function<void()> task) { task(); }});
  auto receiver = runtime_->events.subscribe();
  // The answer's body is parsed as JSON, so the checks can look into the visual that the command
  // returned.
  auto create = [&](const std::string& source) {
    std::pair<bool, nlohmann::json> answer{false, nullptr};
    const nlohmann::json arguments = {{"request", {{"templateId", "diagram.mermaid.v1"}, {"content", source}}}};
    dispatcher.handle({"visuals_create", arguments, contract::Responder([&](bool ok, std::string body) {
                         answer = {ok, json::parse_value(body)};
                       })});
    return answer;
  };

  auto [ok, visual] = create("flowchart LR\n  A --> B\n");
  ASSERT_TRUE(ok) << visual;
  EXPECT_EQ(visual["metadata"]["renderStatus"], "ready");
  EXPECT_EQ(runtime_->visual_registry.list_renditions(visual["id"].get<std::string>()).size(), 2u);
  // The journal shows the whole course of one creation, three events in order, while the receiver
  // is asked only for the first.
  std::vector<std::string> kinds;
  for (const AppEvent& e : runtime_->journal.events_after(0, 10)) kinds.push_back(e.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"visual.created", "visual.render_requested", "visual.rendered"}));
  Recv<AppEvent> published = receiver.try_recv();
  ASSERT_TRUE(published);
  EXPECT_EQ(published->kind, "visual.created");

  // A chart whose series holds a value that is no number cannot be drawn: its render fails.
  auto [drawn, failed] = create("xychart-beta\n  bar [1, x]\n");
  // The command itself succeeds although the drawing fails: the visual is created, and the failure
  // is told in its renderStatus and as a diagnostic.
  ASSERT_TRUE(drawn) << failed;
  EXPECT_EQ(failed["metadata"]["renderStatus"], "failed");
  // Just one diagnostic for the two visuals, so the one that rendered reported nothing.
  std::vector<diagnostics::DiagnosticEvent> reported = runtime_->diagnostics->bus().drain(10);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].code, "visual_render_failed");
}

TEST_F(CoreRuntimeTest, ReportsSealVisualBlocksThroughTheVisualRegistryAndKeepApprovalsAcrossOpens) {
  // A sealed diagram visual, stored the way the visual registry reads it.
  visuals::VisualRecord visual;
  // The record built here and the rows inserted below describe the same visual and must agree on
  // id, revision, template and renderer, because the seal works from the record and the report
  // later looks the visual up.
  visual.id = "vis_r";
  visual.title = "Diagram";
  visual.template_id = "diagram.mermaid.v1";
  visual.renderer_kind = visuals::RendererKind::Mermaid;
  visual.bindings = {{"schemaVersion", "orvex.visual-bindings.v1"}, {"slots", nlohmann::json::array()}};
  visual.metadata = {{"qualityGate", {{"ready", true}, {"revision", 1}}}};
  visual.created_at = visual.updated_at = "2026-01-01T00:00:00+00:00";
  exec("INSERT INTO visuals (id, current_revision, title, template_id, status, renderer_kind, created_at, updated_at) "
       "VALUES ('vis_r', 1, 'Diagram', 'diagram.mermaid.v1', 'draft', 'mermaid', '2026-01-01T00:00:00+00:00', "
       "'2026-01-01T00:00:00+00:00');"
       "INSERT INTO visual_revisions (visual_id, revision, template_id, renderer_kind, created_at) "
       "VALUES ('vis_r', 1, 'diagram.mermaid.v1', 'mermaid', '2026-01-01T00:00:00+00:00');");
  visuals::VisualRevision revision;
  revision.visual_id = "vis_r";
  revision.revision = 1;
  revision.template_id = visual.template_id;
  revision.renderer_kind = visual.renderer_kind;
  revision.created_at = visual.created_at;
  // The digest of the visual's receipt is kept to compare with what the report records. The visual
  // must be sealed before the report is, since the report's seal refers to it.
  const std::string visual_receipt =
      artifacts::seal_revision(runtime_->storage.database, runtime_->storage.content_store(), visual, {revision}, {}, 1)
          .seal.receipt_digest;

  reports::ReportCreateRequest create;
  create.id = "rep_r";
  create.blocks = std::vector<reports::ReportBlock>{{"blk_fig", "report.diagram.v1", "fig", "Figure",
                                                     {{"visualId", "vis_r"}}, "working", {}, "accessible", "unknown"}};
  runtime_->reports.create(create);
  const std::string receipt = runtime_->reports.seal("rep_r", 1).seal.receipt_digest;
  const reports::ReportRevision sealed = runtime_->reports.get_revision("rep_r", 1);
  // The figure is found by its anchor, so the test does not depend on its position among the
  // blocks; the check that follows guards the dereference.
  const auto figure = std::find_if(sealed.blocks.begin(), sealed.blocks.end(), [](const auto& b) { return b.anchor == "fig"; });
  ASSERT_NE(figure, sealed.blocks.end());
  EXPECT_EQ(figure->integrity_state, "verified");
  // The report's figure carries the digest of the visual's own receipt, which ties it to the
  // sealed revision and not merely to the visual's id.
  EXPECT_EQ(figure->source_digest, visual_receipt);

  // Opening the data root again leaves a fresh approval alone: only the desktop's start
  // recovers approvals, and only old ones that no live process claims.
  reports::ReportVisibilityRequestCreate ask;
  // The request names the receipt of the sealed report, so the approval is for that exact content.
  ask.receipt_digest = receipt;
  ask.target = "private";
  const auto request = runtime_->reports.request_visibility("rep_r", ask);
  runtime_->reports.decide_visibility(request.request_id, true, "human", std::chrono::system_clock::now());
  // The first runtime stays open during this second opening of the same root, and the approval is
  // read back through the new one.
  const std::shared_ptr<CoreRuntime> reopened = CoreRuntime::open_default();
  const auto kept = reopened->reports.list_visibility_requests(std::nullopt).front();
  EXPECT_EQ(kept.status, "approved");
  EXPECT_EQ(kept.error, std::nullopt);
}

}  // namespace
}  // namespace orvex::runtime
