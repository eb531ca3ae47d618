// Providers of bound research-agent sessions against the fake runtime: the remote events reach
// the journal and the page broadcast, one provider per session, a refused key ends it and a new
// start resumes from the stored cursor, a failed ingestion is reported and does not hold up a
// reload, and start-up settles the runs a previous process left open.
#include "cloud/vantel/service.h"

#include <gtest/gtest.h>

#include "storage/journal.h"
#include "storage/storage.h"
#include "support/errors.h"
#include "support/eventually.h"
#include "support/recording_diagnostics.h"
#include "support/temp_dir.h"
#include "vantel_fake.h"

namespace orvex::cloud::vantel {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using orvex::test::error_message;
using orvex::test::eventually;
using test::FakeVantel;
using test::RecordedRequest;
using test::Reply;

class Providers : public ::testing::Test {
 protected:
  FakeVantel fake;
  orvex::test::TempDir tmp;
  storage::Storage storage = storage::Storage::open(tmp / "data");
  storage::Connection conn = storage::connect(storage.database.path());
  orvex::test::RecordingDiagnostics diagnostics;
  std::pair<storage::CommittedEvents, storage::EventBroadcast::Receiver> broadcast =
      storage::EventBroadcast::create(512);
  std::optional<std::string> key = std::string(test::kKey);
  std::shared_ptr<VantelRuntime> runtime = VantelRuntime::configured(fake.base_url(), test::kKey);
  std::shared_ptr<VantelProviderManager> providers =
      std::make_shared<VantelProviderManager>(runtime, storage.database, diagnostics.service());
  VantelService service{storage.database, broadcast.first, diagnostics.service(), runtime, providers, [this] {
                          config::ResolvedBackend backend;
                          backend.backend_url = fake.base_url();
                          backend.api_key = key;
                          return backend;
                        }};

  ~Providers() override {
    try {
      providers->shutdown();
    } catch (const Error&) {
      // a test that breaks ingestion on purpose
    }
  }

  std::vector<std::string> broadcast_kinds() {
    std::vector<std::string> kinds;
    while (auto event = broadcast.second.try_recv()) kinds.push_back(event->kind);
    return kinds;
  }
  std::int64_t count(const std::string& sql) { return conn.query_value<std::int64_t>(sql); }
  std::string status_of(const std::string& session) {
    return conn.query_value<std::string>("SELECT status FROM sessions WHERE id = ?1", session);
  }
  bool has_diagnostic(const std::string& code) {
    for (const auto& event : diagnostics.events()) {
      if (event.code == code) return true;
    }
    return false;
  }
};

TEST_F(Providers, RemoteEventsReachTheJournalAndTheBroadcastThroughOneProviderPerSession) {
  fake.add_sync_session("sync-a");
  fake.append_events("sync-a", 3);
  VantelSessionBinding binding{"s1", "sync-a", "Live", false};
  EXPECT_TRUE(service.start_provider(binding));
  EXPECT_FALSE(service.start_provider(binding));
  EXPECT_EQ(providers->consumer_count(), 1u);

  ASSERT_TRUE(eventually([&] { return count("SELECT COUNT(*) FROM events WHERE kind = 'vantel.projection_updated'") == 1; }));
  EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE session_id = 's1' AND remote_sequence IS NOT NULL"), 3);
  ASSERT_TRUE(eventually([&] { return broadcast.second.try_recv().has_value(); }));
  EXPECT_TRUE(eventually([&] {
    std::vector<std::string> kinds = broadcast_kinds();
    return !kinds.empty() && kinds.back() == "vantel.projection_updated";
  }));

  // Starting with the async kind for a sync binding fails before anything is written.
  EXPECT_EQ(error_message([&] {
              providers->start(VantelSessionBinding{"s9", "sync-a", std::nullopt, false}, provider_poll_config(), {},
                               RuntimeKind::Async);
            }),
            "Vantel binding kind does not match the requested poller");
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE id = 's9'"), 0);
}

TEST_F(Providers, ARefusedKeyEndsTheProviderAndANewStartResumesFromTheStoredCursor) {
  fake.add_sync_session("sync-a");
  fake.append_events("sync-a", 2);
  ASSERT_TRUE(service.start_provider({"s1", "sync-a", std::nullopt, false}));
  ASSERT_TRUE(eventually([&] { return count("SELECT COUNT(*) FROM events WHERE remote_sequence IS NOT NULL") == 2; }));

  fake.queue("runtimes/sync/sync-a/events", {Reply::json(401, R"({"detail": "revoked"})")});
  ASSERT_TRUE(eventually([&] { return status_of("s1") == "interrupted"; }, 10s));
  EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE kind = 'vantel.authentication_failed'"), 1);
  EXPECT_TRUE(eventually([&] { return has_diagnostic("vantel_authentication_failed"); }));
  EXPECT_TRUE(eventually([&] { return !runtime->poller().running("s1"); }));

  fake.append_events("sync-a", 1);
  std::size_t before = fake.requests_to("runtimes/sync/sync-a/events").size();
  EXPECT_TRUE(service.start_provider({"s1", "sync-a", std::nullopt, false}));
  ASSERT_TRUE(eventually([&] { return count("SELECT COUNT(*) FROM events WHERE remote_sequence = 3") == 1; }, 10s));
  std::vector<RecordedRequest> reads = fake.requests_to("runtimes/sync/sync-a/events");
  ASSERT_GT(reads.size(), before);
  EXPECT_EQ(reads[before].target, "/tmq/research-vantel/runtimes/sync/sync-a/events?after_sequence=2&limit=500");
}

TEST_F(Providers, AFailedIngestionIsReportedAndDoesNotHoldUpAReload) {
  fake.add_sync_session("sync-a");
  conn.execute_batch(
      "CREATE TRIGGER refuse_vantel BEFORE INSERT ON events WHEN NEW.source = 'vantel' BEGIN "
      "SELECT RAISE(ABORT, 'journal unavailable'); END;");
  fake.append_events("sync-a", 1);
  ASSERT_TRUE(service.start_provider({"s1", "sync-a", std::nullopt, false}));
  ASSERT_TRUE(eventually([&] { return has_diagnostic("vantel_ingestion_failed"); }, 10s));
  EXPECT_TRUE(eventually([&] { return !runtime->poller().running("s1"); }, 10s));

  conn.execute_batch("DROP TRIGGER refuse_vantel;");
  EXPECT_EQ(error_message([&] { service.reload_config(); }), orvex::test::kNoError);
  EXPECT_TRUE(eventually([&] { return count("SELECT COUNT(*) FROM events WHERE remote_sequence = 1") == 1; }, 10s));
  EXPECT_EQ(providers->consumer_count(), 1u);
}

TEST_F(Providers, AReloadWithoutAKeyLeavesNoPollerAndAnEmptySlot) {
  fake.add_sync_session("sync-a");
  ASSERT_TRUE(service.start_provider({"s1", "sync-a", std::nullopt, false}));
  key.reset();
  service.reload_config();
  EXPECT_FALSE(runtime->has_client());
  EXPECT_FALSE(runtime->poller().running("s1"));
  EXPECT_EQ(providers->consumer_count(), 0u);
  EXPECT_EQ(error_message([&] { service.start_provider({"s1", "sync-a", std::nullopt, false}); }),
            "Vantel client configuration: Orvex Vantel is not configured");

  key = std::string(test::kKey);
  service.reload_config();  // the bound session polls again with the new client
  EXPECT_TRUE(runtime->has_client());
  EXPECT_TRUE(eventually([&] { return runtime->poller().running("s1"); }));
}

TEST_F(Providers, StartUpSettlesTheRunsAPreviousProcessLeftAndResumesOnlyBoundSessions) {
  fake.add_sync_session("sync-a");
  attach(storage.database, {"s1", "sync-a", std::nullopt, false});
  session::RunService runs(storage.database);
  session::RunCreate run;
  run.id = "run_1";
  run.session_id = "s1";
  run.mode = "sync";
  run.metadata = {{"commandId", "cmd_1"}};
  runs.start(run);
  session::CommandReceiptInput receipt;
  receipt.command_id = "cmd_1";
  receipt.session_id = "s1";
  receipt.run_id = "run_1";
  receipt.kind = "message";
  runs.accept_command(receipt);
  // Not resumed: a closed session, a session of another target, one without a remote id.
  attach(storage.database, {"closed", "sync-b", std::nullopt, false});
  conn.execute("UPDATE sessions SET status = 'closed' WHERE id = 'closed'");
  session::SessionService sessions(storage.database);
  session::SessionCreate codex;
  codex.id = "codex";
  codex.title = "Agent";
  codex.remote_id = "thread";
  sessions.create_or_update(codex);
  session::SessionCreate unbound;
  unbound.id = "unbound";
  unbound.title = "Unbound";
  unbound.kind = session::SessionKind::Vantel;
  unbound.target = session::VantelTarget{};
  sessions.create_or_update(unbound);

  EXPECT_EQ(service.resume_providers(true), 1u);
  std::optional<session::CommandReceiptRecord> settled = runs.command_receipt("cmd_1");
  EXPECT_EQ(settled->status, "failed");
  EXPECT_EQ(settled->response, (Json{{"error", "desktop restarted before command receipt was persisted"}}));
  std::optional<session::RunRecord> interrupted = runs.get("run_1");
  EXPECT_EQ(interrupted->status, "interrupted");
  EXPECT_EQ(interrupted->outcome, (Json{{"reason", "desktop_restart_reconciliation"}}));
  EXPECT_TRUE(runtime->poller().running("s1"));
  EXPECT_FALSE(runtime->poller().running("closed"));
  std::vector<std::string> kinds = broadcast_kinds();
  ASSERT_GE(kinds.size(), 2u);
  EXPECT_EQ(kinds[0], "command.resolved");
  EXPECT_EQ(kinds[1], "run.status_changed");
}

}  // namespace
}  // namespace orvex::cloud::vantel
