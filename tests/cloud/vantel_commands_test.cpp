// The research-agent page commands through the real dispatcher, against the fake runtime:
// creating sync and async sessions, sending to them and controlling them, what each step
// records locally, how refusals and remote failures end, and the page's view of the sessions.
#include "cloud/vantel/commands.h"

#include <gtest/gtest.h>

#include "cloud/vantel/api.h"
#include "storage/commands.h"
#include "storage/storage.h"
#include "support/command_harness.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "vantel_fake.h"

namespace orvex::cloud::vantel {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using orvex::test::eventually;
using test::FakeVantel;
using test::Reply;

// Drives each page command through the registered dispatcher against a real store and the fake
// runtime, then checks three places: the answer, the rows and the requests the fake recorded. The
// service writes through `storage.database` and announces on `broadcast`, while `conn` is a second
// connection that reads what was stored. Providers poll the fake in the background and move only
// when a test advances `clock`. Members are built in declaration order, so the fake and the store
// must stay above the runtime, providers and service that use them.
class Commands : public ::testing::Test {
 protected:
  FakeVantel fake;
  orvex::test::TempDir tmp;
  storage::Storage storage = storage::Storage::open(tmp / "data");
  storage::Connection conn = storage::connect(storage.database.path());
  // The service gets the sending half; the receiving half stays here for broadcast_kinds() to
  // drain.
  std::pair<storage::CommittedEvents, storage::EventBroadcast::Receiver> broadcast =
      storage::EventBroadcast::create(512);
  ManualClock clock;  // the providers' polling moves only when a test advances it
  std::shared_ptr<VantelRuntime> runtime =
      VantelRuntime::configured(fake.base_url(), test::kKey, kVantelRequestTimeout, clock);
  std::shared_ptr<VantelProviderManager> providers =
      std::make_shared<VantelProviderManager>(runtime, storage.database);
  std::shared_ptr<VantelService> service = std::make_shared<VantelService>(
      storage.database, broadcast.first, nullptr, runtime, providers, [] { return config::ResolvedBackend{}; });
  // The journal's rows describe AppEvent, which the events read returns.
  orvex::test::CommandHarness rows{[](contract::CommandRegistry& registry) {
    storage::register_commands(registry);
    register_commands(registry);
  }};

  Commands() { rows.shared().put(service); }
  // This body runs before any member is destroyed, so the providers shut down while the fake and
  // the store still exist. An Error has to be caught here, because an exception that leaves a
  // destructor ends the whole test program.
  ~Commands() override {
    try {
      providers->shutdown();
    } catch (const Error&) {
    }
  }

  // The result of a call that must succeed, checked against the command's description.
  Json result(const std::string& command, const Json& args) {
    // The checks are EXPECT, since ASSERT needs a function that returns void. A failed call is
    // therefore reported and its value still returned. The comparison with the description runs
    // only for a successful answer.
    orvex::test::PageAnswer answer = rows.call(command, args.dump());
    EXPECT_TRUE(answer.ok) << command << " " << args.dump() << " -> " << answer.body;
    if (answer.ok) {
      EXPECT_EQ(rows.mismatches(command, answer), std::vector<std::string>{}) << command;
    }
    return answer.value;
  }
  // Gives the raw answer without expecting success, for the tests of refusals.
  orvex::test::PageAnswer call(const std::string& command, const Json& args) { return rows.call(command, args.dump()); }

  Json create(const std::string& mode, Json extra = Json::object()) {
    // The objective carries spaces and a newline so that tests can see it trimmed on the way out.
    Json request = {{"target", {{"kind", "vantel"}, {"mode", mode}}}, {"objective", "  find the bug \n"}};
    // update() replaces whole top-level keys and does not merge nested ones. An `extra` with its
    // own target must repeat kind and mode, or the request loses them.
    request.update(extra);
    return result("vantel_session_create", {{"request", request}});
  }
  std::vector<std::string> broadcast_kinds() {
    // Empties the receiver without waiting, so a call returns only the kinds that arrived since
    // the previous call. An event that a provider sends later is not included.
    std::vector<std::string> kinds;
    while (auto event = broadcast.second.try_recv()) kinds.push_back(event->kind);
    return kinds;
  }
  std::string receipt_status(const std::string& command_id) {
    return conn.query_value<std::string>("SELECT status FROM command_receipts WHERE command_id = ?1", command_id);
  }
  std::string run_status(const std::string& run_id) {
    return conn.query_value<std::string>("SELECT status FROM runs WHERE id = ?1", run_id);
  }
};

TEST_F(Commands, ASyncSessionIsCreatedSentToAndControlled) {
  // The request below names project p1, so its row is put in place first.
  conn.execute("INSERT INTO projects(id, name, path, created_at, updated_at) VALUES ('p1', 'P', '/p', 't', 't')");
  Json wire = create("sync", {{"target", {{"kind", "vantel"}, {"mode", "sync"}, {"binding", {{"runId", "r-7"}}}}},
                              {"title", "Bug hunt"}, {"projectId", "p1"}});
  const std::string id = wire["id"];
  // "ses_" is 4 characters and the rest of the id 32, which makes 36.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id.rfind("ses_", 0), 0u);
  EXPECT_EQ(wire["title"], "Bug hunt");
  EXPECT_EQ(wire["status"], "ready");
  EXPECT_EQ(wire["remoteId"], "sync-1");
  EXPECT_EQ(wire["projectId"], "p1");
  // Creating a session starts no run; the first one comes with a message.
  EXPECT_EQ(wire["activeRunId"], nullptr);
  // The page's form of the binding keeps `runId`, while the body sent to the runtime below spells
  // it `run_id`.
  EXPECT_EQ(wire["target"], (Json{{"kind", "vantel"}, {"mode", "sync"}, {"binding", {{"runId", "r-7"}}}}));
  EXPECT_EQ(wire["metadata"]["objective"], "find the bug");
  // The phase comes from the projection that the fake returns on creation, so that answer has been
  // stored with the session.
  EXPECT_EQ(wire["metadata"]["projection"]["phase"], "working");
  Json sent = fake.last_body("sync-sessions");
  // The whole body is compared, so an added or dropped field fails here. The idempotency key is
  // derived from the local session id, which ties the remote session to this one local session.
  EXPECT_EQ(sent, (Json{{"objective", "find the bug"},
                        {"idempotency_key", "desktop-create-" + id},
                        {"binding", {{"run_id", "r-7"}}},
                        {"metadata", Json::object()},
                        {"execution_mode", "standard"},
                        {"require_operator_approval", true}}));
  std::vector<std::string> created = broadcast_kinds();  // the provider's may follow
  // An ASSERT, because the next lines index the first two entries.
  ASSERT_GE(created.size(), 2u);
  EXPECT_EQ(created[0], "session.created");
  EXPECT_EQ(created[1], "session.updated");

  // A message: a run and a receipt first, then the remote receipt resolves both.
  Json sent_run = result("vantel_session_send", {{"request", {{"sessionId", id}, {"body", "  hi  "}}}});
  const std::string run_id = sent_run["runId"];
  EXPECT_EQ(run_id.rfind("run_", 0), 0u);
  // No waiting is needed: the send call returns after the remote receipt has already settled the
  // run.
  EXPECT_EQ(run_status(run_id), "completed");
  Json message = fake.last_body("sync-sessions/sync-1/commands");
  const std::string command_id = message["command_id"];
  // The body goes out with its spaces, unlike the objective. For a sync session the command id
  // also serves as the turn id.
  EXPECT_EQ(message["payload"], (Json{{"body", "  hi  "}, {"context", Json::object()}, {"turn_id", command_id}}));
  EXPECT_EQ(message["idempotency_key"], command_id);
  EXPECT_EQ(receipt_status(command_id), "completed");
  // The fake starts sync-1 at generation 1. The first applied command becomes event 1 and sets the
  // generation to 1 + 1 = 2, and the receipt's generation is what is stored here.
  EXPECT_EQ(conn.query_value<std::int64_t>("SELECT remote_cursor FROM command_receipts WHERE command_id = ?1", command_id),
            2);
  std::vector<std::string> kinds = broadcast_kinds();
  for (std::string expected : {"run.started", "command.accepted", "command.resolved", "run.status_changed"}) {
    // Each match cuts the list up to and including itself, so the next kind must appear later.
    // Kinds in between are ignored, which leaves room for the provider's own events. When a kind
    // is missing nothing is cut, and the remaining ones are still checked.
    auto at = std::find(kinds.begin(), kinds.end(), expected);
    EXPECT_NE(at, kinds.end()) << expected;
    if (at != kinds.end()) kinds.erase(kinds.begin(), at + 1);  // in this order
  }

  // A cancel of a sync session closes it with the defaults; the local receipt keeps what the
  // page sent.
  Json cancelled = result("vantel_session_control", {{"request", {{"sessionId", id}, {"kind", "cancel"}}}});
  EXPECT_EQ(cancelled["accepted"], true);
  EXPECT_EQ(cancelled["receipt"]["status"], "applied");
  EXPECT_EQ(cancelled["receipt"]["actuation"], nullptr);
  Json control = fake.last_body("sync-sessions/sync-1/commands");
  // The runtime is told "close" although the page asked for "cancel". The local row below keeps
  // "cancel", so the two sides name the same command id differently.
  EXPECT_EQ(control["command_kind"], "close");
  EXPECT_EQ(control["payload"], (Json{{"outcome", "closed"}, {"reason", "operator close"}}));
  EXPECT_EQ(conn.query_value<std::string>("SELECT request_json FROM command_receipts WHERE command_id = ?1",
                                          control["command_id"].get<std::string>()),
            "{}");
  EXPECT_EQ(conn.query_value<std::string>("SELECT kind FROM command_receipts WHERE command_id = ?1",
                                          control["command_id"].get<std::string>()),
            "cancel");

  // Through the provider the hosted session's events arrive and end with it closed.
  EXPECT_TRUE(eventually([&] {
    // Every attempt moves the clock on by a second, because the provider's polling would otherwise
    // stand still and the status would never change.
    clock.advance(1s);
    return conn.query_value<std::string>("SELECT status FROM sessions WHERE id = ?1", id) == "closed";
  }, 10s));
  Json listed = result("vantel_sessions_list", Json::object());
  ASSERT_EQ(listed.size(), 1u);
  // The stored status is "closed", and the page's list shows it as "completed".
  EXPECT_EQ(listed[0]["status"], "completed");
  Json events = result("vantel_session_events_after", {{"sessionId", id}, {"afterSequence", 0}, {"limit", 0}});
  // A limit of 0 yields one event rather than none or all.
  EXPECT_EQ(events.size(), 1u);
}

TEST_F(Commands, AnAsyncSessionIsCreatedOnceAndItsMessagesAndControlsGoToTheRuntime) {
  Json first = create("async");
  // The request had no title, so the session gets the default one for async mode.
  EXPECT_EQ(first["title"], "Background Vantel");
  EXPECT_EQ(first["remoteId"], "async-1");
  Json ensure = fake.last_body("async/ensure");
  EXPECT_EQ(ensure["budget"], (Json{{"maximum_concurrent_runs", 1}}));
  EXPECT_EQ(ensure["factory_ready_wait_seconds"], 0);
  // The second create finds the existing async session and returns it. Its objective and title are
  // dropped, and the count of one ensure request below shows that the runtime was not asked again.
  Json again = create("async", {{"objective", "something else"}, {"title", "Other"}});
  EXPECT_EQ(again["id"], first["id"]);
  EXPECT_EQ(again["title"], "Background Vantel");
  EXPECT_EQ(fake.requests_to("async/ensure").size(), 1u);

  const std::string id = first["id"];
  result("vantel_session_send", {{"request", {{"sessionId", id}, {"body", "status?"}}}});
  Json message = fake.last_body("async/messages");
  EXPECT_EQ(message["command_kind"], "message");
  // An async message has its own route and carries no turn id, whereas a sync message goes to the
  // commands route with one.
  EXPECT_FALSE(message["payload"].contains("turn_id"));

  Json closed = result("vantel_session_control",
                       {{"request", {{"sessionId", id}, {"kind", "close"}, {"payload", {{"reason", "mine"}}}}}});
  EXPECT_EQ(closed["accepted"], true);
  // The reverse of the sync case: a "close" from the page reaches the async runtime as "cancel". A
  // payload given by the page is passed on as it is, without the defaults.
  EXPECT_EQ(fake.last_body("async/commands")["command_kind"], "cancel");
  EXPECT_EQ(fake.last_body("async/commands")["payload"], (Json{{"reason", "mine"}}));

  // A checkpoint with a body never leaves the machine; its receipt ends failed.
  std::size_t sent = fake.server.requests().size();
  orvex::test::PageAnswer refused = call(
      "vantel_session_control", {{"request", {{"sessionId", id}, {"kind", "request_checkpoint"}, {"payload", {{"body", "x"}}}}}});
  EXPECT_EQ(refused.message(), "Vantel protocol error: request_checkpoint does not accept body");
  EXPECT_EQ(fake.server.requests().size(), sent);
  // The receipt is written before the payload is refused, so one failed row remains. The message
  // and the close before it did not fail and are not counted.
  EXPECT_EQ(conn.query_value<std::int64_t>("SELECT COUNT(*) FROM command_receipts WHERE status = 'failed'"), 1);
}

TEST_F(Commands, RefusalsBeforeAnythingIsWritten) {
  Json wire = create("sync");
  const std::string id = wire["id"];
  // The session created above exists only to give the control and send cases a valid id. This
  // count is the baseline for showing that no refused create added a row.
  const std::int64_t sessions = conn.query_value<std::int64_t>("SELECT COUNT(*) FROM sessions");
  // Kind and mode are matched exactly: "Sync" and " vantel" are refused, with no trimming or
  // change of case. The objective is trimmed first, so " \n " counts as missing. An empty title is
  // an error, although leaving the title out is allowed.
  const std::vector<std::pair<std::string, Json>> cases = {
      {"Vantel target must use sync or async mode",
       {{"target", {{"kind", "vantel"}, {"mode", "Sync"}}}, {"objective", "o"}}},
      {"Vantel target must use sync or async mode", {{"target", {{"kind", " vantel"}, {"mode", "sync"}}}, {"objective", "o"}}},
      {"Vantel objective is required", {{"target", {{"kind", "vantel"}, {"mode", "sync"}}}, {"objective", " \n "}}},
      {"invalid Vantel target binding",
       {{"target", {{"kind", "vantel"}, {"mode", "sync"}, {"binding", {{"runId", 7}}}}}, {"objective", "o"}}},
      {"session title must not be empty", {{"target", {{"kind", "vantel"}, {"mode", "sync"}}}, {"objective", "o"}, {"title", ""}}},
  };
  for (const auto& [message, request] : cases) {
    EXPECT_EQ(call("vantel_session_create", {{"request", request}}).message(), message) << request.dump();
  }
  // These requests have the wrong shape, a string for the target and null for the objective, so
  // they fail while the arguments are read. Only the start of the message is compared, as the rest
  // depends on the detail of the mismatch.
  for (const Json& request : {Json{{"target", "vantel"}, {"objective", "o"}},
                              Json{{"target", {{"kind", "vantel"}, {"mode", "sync"}}}, {"objective", nullptr}}}) {
    orvex::test::PageAnswer answer = call("vantel_session_create", {{"request", request}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.message().rfind("invalid args `request` for command `vantel_session_create`", 0), 0u)
        << answer.message();
  }
  EXPECT_EQ(conn.query_value<std::int64_t>("SELECT COUNT(*) FROM sessions"), sessions);

  // An unsupported kind is echoed back as the page wrote it, so "Pause" fails on its capital
  // letter. The last case uses a valid kind, which leaves the unknown session as the only reason
  // to refuse.
  const std::vector<std::pair<std::string, Json>> controls = {
      {"request_checkpoint is not supported for sync Vantel", {{"sessionId", id}, {"kind", "request_checkpoint"}}},
      {"Pause is not supported for sync Vantel", {{"sessionId", id}, {"kind", "Pause"}}},
      {"Vantel session not found", {{"sessionId", "nope"}, {"kind", "pause"}}},
  };
  for (const auto& [message, request] : controls) {
    EXPECT_EQ(call("vantel_session_control", {{"request", request}}).message(), message);
  }
  EXPECT_EQ(call("vantel_session_send", {{"request", {{"sessionId", id}, {"body", "   "}}}}).message(),
            "message body is required");
  // Unlike the refused checkpoint of the async test, none of these refusals leaves a run or a
  // receipt behind.
  EXPECT_EQ(conn.query_value<std::int64_t>("SELECT COUNT(*) FROM runs"), 0);
  EXPECT_EQ(conn.query_value<std::int64_t>("SELECT COUNT(*) FROM command_receipts"), 0);
}

TEST_F(Commands, ARemoteFailureOrRefusalNeverLeavesARunRunning) {
  Json wire = create("sync");
  const std::string id = wire["id"];
  // Sends one message that must fail and checks the rows it left. The run ends "failed" in every
  // case, while the expected receipt status differs: "rejected" when the runtime declined the
  // command, "failed" when no usable receipt came back.
  auto send_fails = [&](const std::string& message, const std::string& receipt) {
    orvex::test::PageAnswer answer = call("vantel_session_send", {{"request", {{"sessionId", id}, {"body", "go"}}}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.message(), message);
    // Each call adds a run and a receipt to the same session, so the highest rowid picks the ones
    // just written.
    EXPECT_EQ(conn.query_value<std::string>("SELECT status FROM runs ORDER BY rowid DESC LIMIT 1"), "failed");
    EXPECT_EQ(conn.query_value<std::string>("SELECT status FROM command_receipts ORDER BY rowid DESC LIMIT 1"), receipt);
  };

  // Only one 503 is queued, and a second attempt would be applied by the fake. The call failing
  // therefore also shows that a send is not repeated.
  fake.queue("sync-sessions/sync-1/commands", {Reply::json(503, R"({"detail": "down"})")});
  send_fails("Vantel HTTP 503: down", "failed");
  EXPECT_EQ(conn.query_value<std::string>("SELECT outcome_json FROM runs ORDER BY rowid DESC LIMIT 1"),
            R"({"error":"Vantel HTTP 503: down"})");

  // This holds for all later receipts of the fake. It then leaves the generation and the event
  // stream alone and answers with the decision code policy_refused, which appears in the message.
  fake.receipt_status("conflict");
  send_fails("Vantel command was conflict (policy_refused)", "rejected");
  EXPECT_EQ(Json::parse(conn.query_value<std::string>("SELECT outcome_json FROM runs ORDER BY rowid DESC LIMIT 1"))["reason"],
            "remote_command_rejected");

  // A receipt whose generation the store cannot hold must not leave the command open either.
  fake.server.on("POST", "/tmq/research-vantel/sync-sessions/sync-1/commands", [](const test::RecordedRequest& r) {
    // 9300000000000000000 fits an unsigned 64-bit number but exceeds the signed maximum of
    // 9223372036854775807, so converting it throws. The receipt echoes the command id and says
    // "applied", which leaves the generation as the only thing wrong with it.
    Json receipt = {{"schema_version", kReceiptSchema},       {"command_id", Json::parse(r.body)["command_id"]},
                    {"runtime_kind", "sync"},                 {"runtime_id", "sync-1"},
                    {"status", "applied"},                    {"previous_generation", 1},
                    {"state_generation", 9300000000000000000ull}, {"decision_code", "ok"},
                    {"created_at", "t"}};
    return Reply::json(200, receipt.dump());
  });
  send_fails("out of range integral type conversion attempted", "failed");
  EXPECT_EQ(conn.query_value<std::int64_t>("SELECT COUNT(*) FROM runs WHERE status = 'running'"), 0);
}

TEST_F(Commands, ASessionWhoseProviderCannotStartEndsFailed) {
  // The async runtime is bound to a session this desktop did not create, and updated last.
  attach(storage.database, {"elsewhere", "async-1", std::nullopt, true});
  // The year 9999 keeps this row the most recently updated one, even after the create below has
  // written its own session.
  conn.execute("UPDATE sessions SET updated_at = '9999-01-01T00:00:00+00:00' WHERE id = 'elsewhere'");
  orvex::test::PageAnswer answer = call(
      "vantel_session_create", {{"request", {{"target", {{"kind", "vantel"}, {"mode", "async"}}}, {"objective", "o"}}}});
  EXPECT_EQ(answer.message(), "Async Vantel runtime async-1 is already bound to local session elsewhere");
  // The session is written before its provider starts, so the failure leaves a row behind. It is
  // kept as "failed" and not deleted, and the error goes into the status event checked next.
  EXPECT_EQ(conn.query_value<std::string>("SELECT status FROM sessions WHERE id != 'elsewhere'"), "failed");
  EXPECT_EQ(conn.query_value<std::string>(
                "SELECT json_extract(payload_json, '$.detail.error') FROM events WHERE kind = 'session.status_changed'"),
            "Async Vantel runtime async-1 is already bound to local session elsewhere");
}

TEST_F(Commands, AStoppedProviderShowsTheSessionPaused) {
  Json wire = create("sync");
  const std::string id = wire["id"];
  // The 403 is served once, on the event route only. It stops the provider as an authentication
  // failure, which the store records as "interrupted" and the page shows as "paused".
  fake.queue("runtimes/sync/sync-1/events", {Reply::json(403, "{}")});
  ASSERT_TRUE(eventually([&] {
    clock.advance(1s);  // the provider may have read its first page before the 403 was queued
    Json listed = result("vantel_sessions_list", Json::object());
    return listed.size() == 1 && listed[0]["status"] == "paused";
  }, 10s));
  Json listed = result("vantel_sessions_list", Json::object());
  EXPECT_EQ(listed[0]["metadata"]["vantel"]["lastDiagnostic"], "authentication_failed");
}

}  // namespace
}  // namespace orvex::cloud::vantel
