// The agent's page commands through the real dispatcher: how a bad request is refused, the
// typed failure of a send and the hosted cloud's admission (against the fake account service),
// compaction on request, closing, reads answered unchanged, and the default workspace folder.
#include <gtest/gtest.h>

#include <functional>

#include "agent_scenario.h"
#include "support/fake_account_service.h"
#include "cloud/turn_admission.h"
#include "codex/commands.h"
#include "codex/home_files.h"
#include "core/files.h"
#include "core/time.h"
#include "pump_fixture.h"
#include "session/session_service.h"
#include "support/command_harness.h"
#include "support/files.h"
#include "support/test_app.h"

namespace orvex::codex {
namespace {

using nlohmann::json;
using test::received_methods;
using test::reply;
using test::rule;

/// The subscription sign-in as the agent commands see it: what was asked of it.
class RecordingSubscription final : public SubscriptionCredentials {
 public:
  // No stored sign-in is offered to agents, so these tests run without subscription credentials.
  std::optional<std::string> fresh_credential_json() override { return std::nullopt; }
  void sync_from_session(const std::string& session_id) override {
    std::lock_guard lock(mutex);
    synced.push_back(session_id);
  }
  std::mutex mutex;
  std::vector<std::string> synced;
};

// The fixture wires a real manager to the page commands, with the fake agent as its program. A
// test writes a scenario into `home`, calls a command through `harness`, then checks the answer,
// the journal and the messages logged in the same folder.
class CommandsTest : public test::PumpTest {
 protected:
  std::shared_ptr<CodexManager> codex;
  std::shared_ptr<RecordingSubscription> subscription = std::make_shared<RecordingSubscription>();
  // Members are built in declaration order, so `subscription` must stand above this line. The
  // context holds the same object as the fixture, which lets a test see which sessions a command
  // synced.
  std::shared_ptr<AgentCommandContext> context =
      std::make_shared<AgentCommandContext>(AgentCommandContext{page, nullptr, subscription, {}});
  orvex::test::CommandHarness harness{register_commands, std::make_shared<orvex::test::TestApp>()};
  std::filesystem::path home;

  CommandsTest() {
    // Agents started by the commands are the scripted fake, reading the scenario in their home.
    roots.env().set("ORVEX_CODEX_BIN", test::fake_codex_program().string());
    codex = std::make_shared<CodexManager>(core, leases, broker, receipts);
    // The folder is derived from the manager's own root, so it can be set only after the manager
    // exists. Scenario and log must lie exactly here, or the started agent and the test would use
    // different files.
    home = home::home_path(codex->root(), kSession);
    harness.shared().put(codex);
    harness.shared().put(context);
    harness.shared().put(broker);
  }
  ~CommandsTest() override {
    // A test may end with an agent still running, or with the conversation already closed. Closing
    // covers both, and a failure is swallowed because an exception leaving a destructor would end
    // the whole test program.
    try {
      codex->close(kSession);
    } catch (...) {
    }
  }

  /// A start request of the conversation on a custom endpoint.
  json start_request() const {
    return {{"sessionId", kSession}, {"workspace", roots.root().string()}, {"baseUrl", "http://127.0.0.1:7333/"},
            {"model", "m-1"}};
  }
  // The log is kept across the agents of one conversation, so the count covers all of them: two
  // "initialize" entries mean that two agents were started.
  std::size_t count(const std::string& method) const {
    const auto all = test::received_methods(home);
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), method));
  }
  bool has_source(const std::string& source) const { return codex->compactions().source(kSession) == source; }
};

// The first problem met in the request's own key order is the one reported. {"prompt": 5} is
// refused for its type though `start` is missing too, and a limit of 4294967296, one above the
// largest u32, is reported before the wrongly typed sessionId after it. An array is read by
// position, so a second element is too long for a one-field request.
TEST_F(CommandsTest, UndecodableRequestsAreRefusedWithText) {
  struct Case {
    const char* command;
    const char* arguments;
    const char* text;
  };
  const Case cases[] = {
      {"codex_session_start", R"({"request": null})",
       "invalid args `request` for command `codex_session_start`: invalid type: null, expected struct "
       "CodexSessionStartRequest"},
      {"codex_turn_start", "{}",
       "invalid args `request` for command `codex_turn_start`: command codex_turn_start missing required key request"},
      {"codex_thread_compact", R"({"request": {"model": "m"}})",
       "invalid args `request` for command `codex_thread_compact`: missing field `sessionId`"},
      {"codex_turn_send", R"({"request": {"prompt": 5}})",
       "invalid args `request` for command `codex_turn_send`: invalid type: integer `5`, expected a string"},
      {"codex_turn_send", R"({"request": {"start": null, "prompt": "go"}})",
       "invalid args `request` for command `codex_turn_send`: invalid type: null, expected struct "
       "CodexSessionStartRequest"},
      {"codex_turn_steer", R"({"request": {"sessionId": "s1"}})",
       "invalid args `request` for command `codex_turn_steer`: missing field `text`"},
      {"codex_turn_interrupt", R"({"request": ["s1", "extra"]})",
       "invalid args `request` for command `codex_turn_interrupt`: invalid length 2, expected fewer elements in array"},
      {"codex_thread_read", R"({"request": {"sessionId": "s1", "threadId": "t", "includeTurns": "yes"}})",
       "invalid args `request` for command `codex_thread_read`: invalid type: string \"yes\", expected a boolean"},
      {"codex_thread_items_list", R"({"request": {"sessionId": "s1", "threadId": "t", "limit": -1}})",
       "invalid args `request` for command `codex_thread_items_list`: invalid value: integer `-1`, expected u32"},
      {"codex_thread_items_list", R"({"request": {"limit": 4294967296, "sessionId": 1}})",
       "invalid args `request` for command `codex_thread_items_list`: invalid value: integer `4294967296`, expected u32"},
      {"codex_session_close", R"({"request": {}})",
       "invalid args `request` for command `codex_session_close`: missing field `sessionId`"},
  };
  for (const Case& c : cases) {
    const orvex::test::PageAnswer answer = harness.call(c.command, c.arguments);
    EXPECT_FALSE(answer.ok) << c.command;
    // A request that cannot be decoded is answered with a plain JSON string, not with the object
    // of code and message that a failed send gives.
    EXPECT_EQ(answer.value, json(c.text)) << c.command;
  }
}

TEST_F(CommandsTest, ASendFailsWithTheTypedFailure) {
  const json start = {{"sessionId", kSession}, {"workspace", roots.root().string()}, {"baseUrl", "http://127.0.0.1:9/"},
                      {"model", "m-1"}};
  orvex::test::PageAnswer blank =
      harness.call("codex_turn_send", json{{"request", {{"start", start}, {"prompt", " "}}}}.dump());
  EXPECT_FALSE(blank.ok);
  // The body is compared as text, so the order of its keys is checked as well as their values.
  EXPECT_EQ(blank.body, R"({"code":"codex_turn_start_failed","message":"prompt must not be empty","sessionId":"s1",)"
                        R"("detail":"prompt must not be empty"})");

  // Only the provider name differs from the request above. This test sets no API key, so the
  // hosted provider is refused as unavailable, and neither send may leave a message in the
  // journal.
  json cloud = start;
  cloud["providerName"] = "orvex-cloud";
  orvex::test::PageAnswer unavailable =
      harness.call("codex_turn_send", json{{"request", {{"start", cloud}, {"prompt", "go"}}}}.dump());
  EXPECT_FALSE(unavailable.ok);
  EXPECT_EQ(unavailable.code(), "codex_provider_unavailable");
  EXPECT_EQ(unavailable.value["sessionId"], kSession);
  EXPECT_TRUE(of_kind("message.created").empty());
}

TEST_F(CommandsTest, TheHostedCloudAdmitsATurnOnlyWithBalanceLeft) {
  roots.env().set("ORVEX_API_KEY", "sk-cloud");
  orvex::test::FakeAccountService account;
  // The admission check is replaced by the real one pointed at the fake account service. The
  // lambda refers to the local `account`, so it may run only while this test's body does.
  context->admit_metered_turn = [&] {
    return cloud::admit_metered_turn(account.base_url(), std::string("sk-cloud"), time::now());
  };
  json start = start_request();
  start["providerName"] = "orvex-cloud";
  const std::string send = json{{"request", {{"start", start}, {"prompt", "go"}}}}.dump();

  // A complete snapshot is altered in one field, so the refusal can come only from the balance
  // being 0 and not from a malformed document.
  json exhausted = orvex::test::snapshot_document();
  exhausted["allowance"]["remaining_cents"] = 0;
  account.serve_snapshot(exhausted);
  const orvex::test::PageAnswer refused = harness.call("codex_turn_send", send);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.body, R"({"code":"orvex_cloud_admission_failed","message":"Orvex Cloud balance is exhausted. )"
                          R"(No metered turn was started.","sessionId":"s1","detail":""})");
  // The account was asked once, yet nothing was journaled and no agent received a message:
  // admission has to come before both, or a refused turn would leave a prompt in the conversation.
  EXPECT_EQ(account.requests_to(orvex::test::kSnapshotPath).size(), 1u);
  EXPECT_TRUE(of_kind("message.created").empty());
  EXPECT_TRUE(received_methods(home).empty());

  // With balance left the send goes on: the prompt is journaled and the agent started.
  account.serve_snapshot(orvex::test::snapshot_document());
  test::write_scenario(home, reply({{"turn", {{"id", "turn-1"}}}}));
  const orvex::test::PageAnswer admitted = harness.call("codex_turn_send", send);
  EXPECT_TRUE(admitted.ok) << admitted.body;
  EXPECT_EQ(admitted.value["turnId"], "turn-1");
  EXPECT_EQ(of_kind("message.created").size(), 1u);
  // The total is now 2 because the second send asked again. An earlier refusal is not remembered,
  // so a restored balance takes effect at once.
  EXPECT_EQ(account.requests_to(orvex::test::kSnapshotPath).size(), 2u);
}

TEST_F(CommandsTest, CompactionStartsTheAgentAndTriesOnceMoreAfterALostOne) {
  // The first agent dies when asked to compact; the one started in its place accepts.
  test::write_scenario(home, reply(json::object()), {rule("thread/compact/start", json::array({{{"exit", 1}}}))});
  const std::string request = json{{"request", start_request()}}.dump();
  ASSERT_TRUE(harness.call("codex_session_start", request).ok);
  const std::string first = codex->session(kSession)->attachment_id;
  // An agent reads its scenario when it starts, so the running one keeps its order to exit and
  // only its replacement sees this file. Written before the first start, it would remove the
  // failure being tested.
  test::write_scenario(home, reply(json::object()), {rule("thread/compact/start", reply(json::object()))});

  const orvex::test::PageAnswer compacted = harness.call("codex_thread_compact", request);
  EXPECT_TRUE(compacted.ok) << compacted.body;
  EXPECT_EQ(compacted.value, nullptr);
  // One request was logged by the agent that died and one by its replacement. The second
  // "initialize" and the changed attachment id show that the retry went to a new process.
  EXPECT_EQ(count("thread/compact/start"), 2u);
  EXPECT_EQ(count("initialize"), 2u);
  EXPECT_NE(codex->session(kSession)->attachment_id, first);
  EXPECT_TRUE(has_source("manual"));  // until the agent reports the compaction

  // A refusal is the command's failure and leaves no source behind.
  codex->compactions().clear_source(kSession);
  // The accepting agent is still attached and would go on accepting. Dropping it makes the next
  // compaction start an agent that reads the refusing scenario. The source was cleared just
  // before, so a "manual" found afterwards could come only from the refused attempt.
  codex->discard_attachment(kSession, std::nullopt);
  test::write_scenario(home, reply(json::object()),
                       {rule("thread/compact/start", json::array({{{"error", {{"code", -32000}, {"message", "busy"}}}}}))});
  const orvex::test::PageAnswer refused = harness.call("codex_thread_compact", request);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.message(), R"(codex app-server thread/compact/start error: {"code":-32000,"message":"busy"})");
  EXPECT_FALSE(has_source("manual"));
}

TEST_F(CommandsTest, ClosingStopsTheAgentAndTheNextSendStartsItAgain) {
  test::write_scenario(home, reply({{"turn", {{"id", "turn-1"}}}}));
  const json start = start_request();
  ASSERT_TRUE(harness.call("codex_session_start", json{{"request", start}}.dump()).ok);
  ASSERT_TRUE(harness.call("codex_session_close", R"({"request": {"sessionId": "s1"}})").ok);
  EXPECT_FALSE(attached());
  // Comparing whole lists checks the number of calls too: one close syncs the sign-in once and
  // revokes the lease once.
  EXPECT_EQ(subscription->synced, std::vector<std::string>{kSession});
  EXPECT_EQ(leases->revoked, std::vector<std::string>{kSession});

  // The page closes a conversation after an approval-mode change so that its next send starts
  // an agent under the new policy: the conversation must still take turns.
  const orvex::test::PageAnswer sent =
      harness.call("codex_turn_send", json{{"request", {{"start", start}, {"prompt", "go on"}}}}.dump());
  EXPECT_TRUE(sent.ok) << sent.body;
  EXPECT_EQ(count("initialize"), 2u);
  EXPECT_EQ(codex->list().at(0).status, "running");
}

TEST_F(CommandsTest, AFolderChangeStopsTheAgentButTheConversationGoesOn) {
  test::write_scenario(home, reply({{"turn", {{"id", "turn-1"}}}}));
  const json start = start_request();
  ASSERT_TRUE(harness.call("codex_session_start", json{{"request", start}}.dump()).ok);
  // This is the closer used for a folder change, called directly and not through a page command.
  // It too must revoke the lease and leave the conversation able to start another agent.
  ManagerCloser(codex).close(kSession);
  EXPECT_FALSE(attached());
  EXPECT_EQ(leases->revoked, std::vector<std::string>{kSession});

  const orvex::test::PageAnswer sent =
      harness.call("codex_turn_send", json{{"request", {{"start", start}, {"prompt", "go on"}}}}.dump());
  EXPECT_TRUE(sent.ok) << sent.body;
  EXPECT_EQ(count("initialize"), 2u);  // a new agent, which reads the changed folders
  EXPECT_EQ(codex->list().at(0).status, "running");
}

// Stopping the agent of a turn in flight, by each of the three callers, settles the turn as the
// end of the agent's output would: the run and the conversation interrupted, one
// "session/unhealthy", one usage record; the next send starts a fresh agent and works.
TEST_F(CommandsTest, StoppingTheAgentOfARunningTurnSettlesItAndTheNextSendWorks) {
  // `stop` runs one way of stopping the agent while its turn is still streaming. An ASSERT inside
  // such a lambda leaves only the lambda, so the checks after the call still run.
  struct Case {
    const char* caller;
    std::function<void()> stop;
    const char* status_after;  // the conversation's record once the caller returns
  };
  const json start = start_request();
  json switched = start;
  switched["model"] = "m-2";
  const Case cases[] = {
      {"the page's close",
       [&] { ASSERT_TRUE(harness.call("codex_session_close", R"({"request": {"sessionId": "s1"}})").ok); },
       "interrupted"},
      {"a folder change", [&] { ManagerCloser(codex).close(kSession); }, "interrupted"},
      // A start with another model attaches the new agent at once, which makes it ready.
      {"a model switch", [&] { ASSERT_TRUE(harness.call("codex_session_start", json{{"request", switched}}.dump()).ok); },
       "ready"},
  };
  // The number makes the turn ids differ, turn-1 to turn-3, so each case finds its own run and
  // usage row. It is also the count of deltas expected so far, since the journal is not emptied
  // between cases.
  int turn = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caller);
    // From the second case on, the agent started by the previous one is still attached and would
    // answer by its old scenario. Dropping it makes the send below start one that reads the new
    // file.
    codex->discard_attachment(kSession, std::nullopt);
    const std::string turn_id = "turn-" + std::to_string(++turn);
    // The turn starts streaming and never ends on its own.
    test::write_scenario(home, json::array({{{"reply", {{"turn", {{"id", turn_id}}}}}},
                                            {{"notify", "turn/started"}, {"params", {{"turn", {{"id", turn_id}}}}}},
                                            {{"notify", "item/agentMessage/delta"}, {"params", {{"delta", "Hel"}}}}}));
    // Counted after the discard above, which may itself stop an agent with a turn in flight and
    // add an event that does not belong to this case.
    const std::size_t unhealthy_before = of_kind("session/unhealthy").size();
    const orvex::test::PageAnswer sent =
        harness.call("codex_turn_send", json{{"request", {{"start", start}, {"prompt", "go"}}}}.dump());
    ASSERT_TRUE(sent.ok) << sent.body;
    // The stop must hit a turn that has really begun to stream. In the third case, for example,
    // three deltas must be in the journal: one from each turn so far.
    ASSERT_TRUE(journaled("item/agentMessage/delta", static_cast<std::size_t>(turn)));
    ASSERT_EQ(codex->list().at(0).status, "running");
    // Read by the next agent when it starts: the model switch starts it at once.
    test::write_scenario(home, reply({{"turn", {{"id", turn_id + "-next"}}}}));

    c.stop();
    EXPECT_EQ(codex->list().at(0).status, c.status_after);
    EXPECT_EQ(run_status(turn_id), "interrupted");
    const std::vector<storage::AppEvent> unhealthy = of_kind("session/unhealthy");
    ASSERT_EQ(unhealthy.size(), unhealthy_before + 1);
    EXPECT_EQ(unhealthy.back().payload["reason"], "agent_stopped");
    const auto rows = usage_rows();
    // The row's key is built from the provider and the turn id, for example "perf:custom:turn-1",
    // so an interrupted turn is recorded under its own id.
    ASSERT_TRUE(rows.contains("perf:custom:" + turn_id)) << json(rows).dump();
    EXPECT_EQ(rows.at("perf:custom:" + turn_id)["status"], "interrupted");
    EXPECT_EQ(rows.at("perf:custom:" + turn_id)["run_id"], turn_id);

    // The stopped agent's own end of output adds nothing.
    const std::size_t settled = of_kind("session/unhealthy").size();
    // After the switch the conversation runs on "m-2". Sending the old start would be another
    // model change and would stop the new agent, adding events that the counts below do not allow.
    json next_start = std::string(c.caller) == "a model switch" ? switched : start;
    const orvex::test::PageAnswer next =
        harness.call("codex_turn_send", json{{"request", {{"start", next_start}, {"prompt", "go on"}}}}.dump());
    ASSERT_TRUE(next.ok) << next.body;
    EXPECT_EQ(next.value["turnId"], turn_id + "-next");
    EXPECT_EQ(codex->list().at(0).status, "running");
    EXPECT_EQ(of_kind("session/unhealthy").size(), settled);
    // The follow-up turn is still running, so it has no usage row yet. An extra row would mean
    // that the stopped turn had been recorded twice.
    EXPECT_EQ(usage_rows().size(), rows.size());
  }
}

// Listing conversations first closes the approvals an earlier run of the application left open;
// when that cannot be journaled, the list is refused.
TEST_F(CommandsTest, ListingExpiresTheApprovalsAnEarlierRunLeftOpen) {
  // The request is written straight to the journal and never passes through this fixture's broker,
  // just as an approval left by an earlier process would look.
  storage::EventAppend left_open;
  left_open.session_id = kSession;
  left_open.source = storage::EventSource::Codex;
  left_open.kind = "approval.requested";
  left_open.payload = {{"approvalId", "earlier-1"}, {"kind", "shell_command"}};
  storage::EventJournal(storage.database, session::ensure_placeholder_session).append(left_open);
  storage.database.with_conn([](storage::Connection& conn) {
    // The trigger makes only inserts of "approval.expired" fail. Other events can still be
    // written, so the refusal below is tied to the expiry and must carry the trigger's text.
    conn.execute_batch(
        "CREATE TRIGGER no_expiry BEFORE INSERT ON events WHEN NEW.kind = 'approval.expired' "
        "BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
  });
  const orvex::test::PageAnswer refused = harness.call("codex_sessions_list", "{}");
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.body.find("disk full"), std::string::npos) << refused.body;
  EXPECT_TRUE(of_kind("approval.expired").empty());

  // Once the trigger is gone the same command succeeds and expires the approval. The failed
  // attempt must therefore not have marked the clean-up as done.
  storage.database.with_conn([](storage::Connection& conn) { conn.execute_batch("DROP TRIGGER no_expiry;"); });
  CodexSessionRecord record;
  record.session_id = kSession;
  record.status = "ready";
  codex->records()->map[kSession] = record;
  const orvex::test::PageAnswer listed = harness.call("codex_sessions_list", "{}");
  ASSERT_TRUE(listed.ok) << listed.body;
  ASSERT_EQ(listed.value.size(), 1u);
  EXPECT_EQ(listed.value[0]["sessionId"], kSession);
  const std::vector<storage::AppEvent> expired = of_kind("approval.expired");
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0].payload["approvalId"], "earlier-1");
  EXPECT_EQ(expired[0].payload["reason"], "origin_unavailable_after_restart");
}

// The answer is the resolved path, so a link yields its target's path, and a folder missing along
// with its parent is created first. A plain file in the way gives an "io" failure.
TEST_F(CommandsTest, TheDefaultWorkspaceIsCreatedAndCanonical) {
  const std::filesystem::path target = roots.root() / "real-ws";
  std::filesystem::create_directories(target);
  std::filesystem::create_symlink(target, roots.root() / "link-ws");
  roots.env().set("ORVEX_DESKTOP_WORKSPACE", (roots.root() / "link-ws").string());
  EXPECT_EQ(harness.result("codex_default_workspace"), std::filesystem::canonical(target).string());

  roots.env().set("ORVEX_DESKTOP_WORKSPACE", (roots.root() / "new" / "ws").string());
  const nlohmann::ordered_json created = harness.result("codex_default_workspace");
  EXPECT_EQ(created, std::filesystem::canonical(roots.root() / "new" / "ws").string());

  write_file_atomic(roots.root() / "a-file", "x");
  roots.env().set("ORVEX_DESKTOP_WORKSPACE", (roots.root() / "a-file").string());
  const orvex::test::PageAnswer file = harness.call("codex_default_workspace");
  EXPECT_EQ(file.code(), "io");
  EXPECT_TRUE(file.message().starts_with("Cannot create the default workspace: ")) << file.message();
  roots.env().set("ORVEX_DESKTOP_WORKSPACE", "");
  EXPECT_TRUE(harness.call("codex_default_workspace").message().starts_with("Default workspace is unavailable: "));
}

TEST_F(CommandsTest, ThreadReadsAnswerTheAgentsResult) {
  // "$params" makes the agent send back the params it received, so the answer to the list command
  // shows exactly what was forwarded.
  test::FakeAgent agent(json{{"rules", {rule("thread/read", reply({{"turns", {1, 2}}})),
                                        rule("thread/items/list", json::array({{{"reply", "$params"}}}))}}});
  // The session is put together by hand and attached directly, without a start command. Its
  // `thread_id` is what the reads are checked against, so it has to be set before they are called.
  auto live = std::make_shared<Session>();
  live->thread_id = "thr-1";
  live->attachment_id = "a";
  live->server = agent.start();
  codex->attachments().replace(kSession, live);
  EXPECT_EQ(harness.result("codex_thread_read", R"({"request": {"sessionId": "s1", "threadId": "thr-1"}})"),
            nlohmann::ordered_json({{"turns", {1, 2}}}));
  // The positional form and keys that name no field are accepted too.
  EXPECT_EQ(harness.result("codex_thread_read", R"({"request": ["s1", "thr-1"]})"),
            nlohmann::ordered_json({{"turns", {1, 2}}}));
  // Only `limit` and `threadId` reach the agent: `sessionId` serves to find the session, and the
  // unknown "colour" is dropped without an error.
  EXPECT_EQ(harness.result("codex_thread_items_list", R"({"request": {"sessionId": "s1", "threadId": "thr-1",)"
                                                      R"( "limit": 50, "colour": "red"}})"),
            nlohmann::ordered_json({{"limit", 50}, {"threadId", "thr-1"}}));
  // The session owns "thr-1", so a read of thread "x" is refused with text that names both the
  // thread and the session.
  EXPECT_EQ(harness.call("codex_thread_read", R"({"request": {"sessionId": "s1", "threadId": "x"}})").message(),
            "thread x is not owned by session s1");
}

}  // namespace
}  // namespace orvex::codex
