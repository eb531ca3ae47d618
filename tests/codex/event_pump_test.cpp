// The event pump against the scripted fake agent as a real child: turn ends and what they
// settle, the agent's own requests (approvals through the broker, refusals), the end of the
// agent's output (a stop just after the turn's end among them), standard error, titles and
// compaction, and a burst of streamed deltas
// journaled in order with and without batching.
#include "codex/event_pump.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <fstream>
#include <future>

#include "approvals/commands.h"
#include "core/json.h"
#include "pump_fixture.h"
#include "support/fake_model_server.h"
#include "support/recording_diagnostics.h"

namespace orvex::codex {
namespace {

using nlohmann::json;
using session::SessionStatus;
using test::FakeAgent;
using test::PumpTest;

/// A scenario whose actions run when the test sends the notification "go" (after the agent is
/// registered), plus `rules`.
json on_go(json actions, json rules = json::array()) {
  rules.push_back({{"method", "go"}, {"actions", std::move(actions)}});
  return {{"rules", std::move(rules)}, {"unmatched", "ignore"}};
}

json notify(const std::string& method, json params) { return {{"notify", method}, {"params", std::move(params)}}; }

void go(const Session& session) { session.server->notify("go"); }

/// What the fake agent received, parsed, leaving out the test's own "go".
std::vector<json> answers(const FakeAgent& agent) {
  std::vector<json> out;
  for (const std::string& line : agent.received()) {
    json message = json::parse(line);
    if (!message.contains("method")) out.push_back(std::move(message));
  }
  return out;
}

bool received(const FakeAgent& agent, const json& answer) {
  return test::eventually([&] {
    for (const json& got : answers(agent)) {
      if (got == answer) return true;
    }
    return false;
  });
}

// --- Turn ends ----------------------------------------------------------------------------------

struct TurnEnd {
  const char* name;
  const char* method;  // as the agent sends it
  const char* params;
  const char* journaled;  // the kind in the journal
  const char* status;     // record, session, run and usage status
  std::optional<std::string> waiter_error;
};

class TurnEndTest : public PumpTest, public ::testing::WithParamInterface<TurnEnd> {};

TEST_P(TurnEndTest, JournalsTheEndAndSettlesRecordRunTelemetryAndWaiters) {
  const TurnEnd& c = GetParam();
  conversation("running", SessionStatus::Ready, "turn-1");
  track_turn("turn-1");
  auto waited = manager->compactions().await_compaction(kSession);
  manager->compactions().set_source(kSession, "model_switch");

  const json delta = {{"delta", "Hel"}, {"itemId", "msg-1"}, {"threadId", "thr-1"}, {"turnId", "turn-1"}};
  FakeAgent agent(on_go({
      notify("turn/started", {{"turn", {{"id", "turn-1"}}}}),
      notify("item/agentMessage/delta", delta),
      notify("item/agentMessage/delta", delta),
      notify("thread/tokenUsage/updated",
             {{"tokenUsage", {{"last", {{"inputTokens", 12}, {"outputTokens", 34}, {"cachedInputTokens", 5}}}}}}),
      notify(c.method, json::parse(c.params)),
  }));
  auto live = start(agent, target());
  go(*live);
  ASSERT_TRUE(journaled("run.status_changed"));  // the last step of a turn's end

  EXPECT_EQ(kinds(), (std::vector<std::string>{"session.created", "run.started", "turn/started",
                                               "item/agentMessage/delta", "item/agentMessage/delta",
                                               "thread/tokenUsage/updated", c.journaled, "run.status_changed"}));
  EXPECT_EQ(of_kind(c.journaled).at(0).payload, json::parse(c.params));
  EXPECT_EQ(record_status(), c.status == std::string("completed") ? "ready" : c.status);
  EXPECT_EQ(run_status("turn-1"), c.status);
  EXPECT_EQ(session_status(), c.status == std::string("completed") ? "ready" : c.status);
  EXPECT_EQ(manager->turn_outcomes().peek(kSession), (TurnOutcome{c.journaled, json::parse(c.params)}));
  EXPECT_FALSE(manager->compactions().source(kSession));
  Recv<std::optional<std::string>> waited_for = waited.try_recv();
  ASSERT_TRUE(waited_for.has_value());
  EXPECT_EQ(*waited_for, c.waiter_error);
  // threads.json follows the record.
  EXPECT_EQ(home::load_records(manager->records_path()).at(kSession).status, record_status());

  const auto rows = usage_rows();
  ASSERT_EQ(rows.size(), 1u);
  const json& row = rows.at("perf:openrouter:turn-1");
  EXPECT_EQ(row["status"], c.status);
  EXPECT_EQ(row["run_id"], "turn-1");
  EXPECT_EQ(row["input_tokens"], 12);
  EXPECT_EQ(row["cached_input_tokens"], 5);
  EXPECT_EQ(row["output_tokens"], 34);
  EXPECT_EQ(row["source"], "codex_app_server");
  // Priced from the table: 7 plain input tokens at $0.2/M, 5 cached at $0.02/M, 34 output at $1.2/M.
  EXPECT_EQ(row["cost_source"], "tariff_estimate");
  EXPECT_NEAR(row["estimated_cost_usd"].get<double>(), (7 * 0.2 + 5 * 0.02 + 34 * 1.2) / 1e6, 1e-15);
  EXPECT_TRUE(manager->performance_trackers()->map.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Pump, TurnEndTest,
    ::testing::Values(
        TurnEnd{"completed", "turn/completed", R"({"turn":{"id":"turn-1","status":"completed","error":null}})",
                "turn/completed", "completed", std::nullopt},
        TurnEnd{"failed_in_capitals", "turn/completed", R"({"turn":{"id":"turn-1","status":"FAILED"}})",
                "turn/failed", "failed", "context compaction ended with turn/failed"},
        TurnEnd{"error_without_turn", "turn/completed", R"({"turnId":"turn-1","error":{"message":"overloaded"}})",
                "turn/failed", "failed", "context compaction ended with turn/failed"},
        TurnEnd{"failed", "turn/failed", R"({"turn":{"id":"turn-1"},"error":{"message":"boom"}})", "turn/failed",
                "failed", "context compaction ended with turn/failed"},
        TurnEnd{"interrupted", "turn/interrupted", R"({"turn":{"id":"turn-1"}})", "turn/interrupted", "interrupted",
                "context compaction ended with turn/interrupted"},
        // What the agent sends after a Stop or a cancelled approval.
        TurnEnd{"completed_as_interrupted", "turn/completed",
                R"({"turn":{"id":"turn-1","status":"interrupted","error":null}})", "turn/interrupted", "interrupted",
                "context compaction ended with turn/interrupted"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PumpTest, AFinalAnswerCompletesTheRunBeforeTheAgentsTurnEnd) {
  conversation("running", SessionStatus::Ready, "turn-1");
  track_turn("turn-1");
  const json final_item = {{"item", {{"type", "agentMessage"}, {"id", "msg-1"}}}, {"phase", "final_answer"}};
  // The agent ends its turn only when the test says "finish", after it has looked.
  const json turn_end = notify("turn/completed", {{"turn", {{"id", "turn-1"}, {"status", "completed"}}}});
  FakeAgent agent(on_go({notify("item/completed", final_item)}, {{{"method", "finish"}, {"actions", {turn_end}}}}));
  auto live = start(agent, target());
  go(*live);

  // The run is done as soon as the final answer is there; the tracker waits for the turn's end.
  ASSERT_TRUE(test::eventually([&] { return run_status("turn-1") == "completed"; }));
  EXPECT_EQ(record_status(), "ready");
  EXPECT_EQ(manager->turn_outcomes().peek(kSession).value().first, "turn/completed");
  EXPECT_EQ(of_kind("item/completed").at(0).payload, final_item);
  EXPECT_TRUE(usage_rows().empty());

  live->server->notify("finish");
  ASSERT_TRUE(test::eventually([&] { return usage_rows().size() == 1; }));
  EXPECT_EQ(usage_rows().at("perf:openrouter:turn-1")["status"], "completed");
  EXPECT_EQ(session_status(), "ready");
  EXPECT_EQ(of_kind("run.status_changed").size(), 1u);
}

TEST_F(PumpTest, SubscriptionFailuresAreJournaledWithAPlainReason) {
  conversation("running", SessionStatus::Running);
  FakeAgent agent(on_go({notify("turn/failed", {{"turn", {{"id", "t"}}}, {"error", {{"message", "Rate Limit hit"}}}})}));
  EventPumpTarget subscription = target();
  subscription.subscription = true;
  auto live = start(agent, subscription);
  go(*live);
  ASSERT_TRUE(test::eventually([&] { return session_status() == "failed"; }));
  EXPECT_EQ(of_kind("turn/failed").at(0).payload,
            json({{"code", "codex_oauth_usage_limit"},
                  {"message", "Your ChatGPT Codex plan allowance is currently unavailable."}}));
}

// --- The agent's own requests -------------------------------------------------------------------

TEST_F(PumpTest, UnknownServerRequestsAreRefusedAndNotJournaled) {
  conversation("ready", SessionStatus::Ready);
  FakeAgent agent(on_go({
      {{"request", "item/tool/call"}, {"id", 9}, {"params", {{"tool", "x"}}}},
      {{"request", "item/tool/call"}, {"id", nullptr}},
      notify("turn/started", {{"turn", {{"id", "t"}}}}),
  }));
  auto live = start(agent, target());
  go(*live);
  ASSERT_TRUE(journaled("turn/started"));
  const auto refusal = [](json id) {
    return json{{"jsonrpc", "2.0"},
                {"id", std::move(id)},
                {"error", {{"code", -32601}, {"message", "Unsupported server request: item/tool/call"}}}};
  };
  EXPECT_TRUE(received(agent, refusal(9)));
  EXPECT_TRUE(received(agent, refusal(nullptr)));
  EXPECT_EQ(kinds(), (std::vector<std::string>{"session.created", "turn/started"}));
}

TEST_F(PumpTest, AnApprovalIsJournaledAndAnsweredWithThePagesDecision) {
  conversation("running", SessionStatus::Ready, "turn-1");
  const json request = {{"threadId", "thr-1"},
                        {"command", "ls -la"},
                        {"cwd", "/w"},
                        {"availableDecisions", {"accept", "acceptForSession", "decline"}}};
  FakeAgent agent(on_go({
      {{"request", "item/commandExecution/requestApproval"}, {"id", 7}, {"params", request}},
      {{"await_response", 7}},
      notify("turn/completed", {{"turn", {{"id", "turn-1"}, {"status", "completed"}}}}),
  }));
  EventPumpTarget pump = target();
  auto live = start(agent, pump);
  go(*live);

  ASSERT_TRUE(journaled("approval.requested"));
  const json asked = of_kind("approval.requested").at(0).payload;
  const std::string approval_id = asked["approvalId"];
  EXPECT_EQ(asked, json({{"approvalId", approval_id},
                         {"requestMethod", "item/commandExecution/requestApproval"},
                         {"kind", "shell_command"},
                         {"detail", "Run a shell command in /w"},
                         {"scope", "/w"},
                         {"alwaysSupported", true}}));
  // The request waits for the user; it is no notification of the conversation.
  EXPECT_TRUE(of_kind("item/commandExecution/requestApproval").empty());

  approvals::resolve_page_decision(*broker, *page, {kSession, approval_id, "always"});
  EXPECT_TRUE(received(agent, {{"jsonrpc", "2.0"}, {"id", 7}, {"result", {{"decision", "acceptForSession"}}}}));
  ASSERT_TRUE(journaled("turn/completed"));
  const json granted = of_kind("approval.granted").at(0).payload;
  EXPECT_EQ(granted["decision"], "always-this-session");
  EXPECT_EQ(granted["appServerDecision"], "acceptForSession");
  EXPECT_FALSE(broker->is_pending(approval_id));
}

TEST_F(PumpTest, ATurnEndDeclinesOpenApprovalsBeforeItIsJournaled) {
  conversation("running", SessionStatus::Ready, "turn-1");
  FakeAgent agent(on_go({
      {{"request", "item/fileChange/requestApproval"},
       {"id", "req-8"},
       {"params", {{"item", {{"path", "/w/a.txt"}, {"available_decisions", {"accept", 3, "decline"}}}}}}},
      notify("turn/completed", {{"turn", {{"id", "turn-1"}, {"status", "completed"}}}}),
  }));
  auto live = start(agent, target());
  go(*live);
  ASSERT_TRUE(journaled("turn/completed"));

  std::vector<std::string> order;
  for (const std::string& kind : kinds()) {
    if (kind.starts_with("approval.") || kind.starts_with("turn/")) order.push_back(kind);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"approval.requested", "approval.expired", "turn/completed"}));
  EXPECT_EQ(of_kind("approval.requested").at(0).payload["detail"], "Modify /w/a.txt");
  const json expired = of_kind("approval.expired").at(0).payload;
  EXPECT_EQ(expired["reason"], "origin_turn_ended");
  EXPECT_EQ(expired["resolverDecision"], "decline");
  EXPECT_TRUE(received(agent, {{"jsonrpc", "2.0"}, {"id", "req-8"}, {"result", {{"decision", "decline"}}}}));
}

TEST_F(PumpTest, UnderPolicyNeverApprovalsAreAnsweredWithoutAsking) {
  conversation("running", SessionStatus::Running);
  FakeAgent agent(on_go({
      {{"request", "execCommandApproval"}, {"id", 1}, {"params", {{"availableDecisions", {"accept", "acceptForSession"}}}}},
      {{"request", "execCommandApproval"}, {"id", 2}, {"params", {{"availableDecisions", {"decline"}}}}},
      notify("turn/started", json::object()),
  }));
  auto live = start(agent, target("never"));
  go(*live);
  ASSERT_TRUE(journaled("turn/started"));
  EXPECT_TRUE(received(agent, {{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"decision", "acceptForSession"}}}}));
  EXPECT_TRUE(received(
      agent, {{"jsonrpc", "2.0"},
              {"id", 2},
              {"error",
               {{"code", -32602},
                {"message",
                 "Cannot automatically approve this request: the app-server does not support once for this request"}}}}));
  EXPECT_EQ(kinds(), (std::vector<std::string>{"session.created", "turn/started"}));
}

struct Malformed {
  const char* name;
  json request;  // the fake's request action
  const char* message;
  std::optional<json> refusal;  // written to the agent first
};

class MalformedApprovalTest : public PumpTest, public ::testing::WithParamInterface<Malformed> {};

TEST_P(MalformedApprovalTest, FailsTheTurnAndStopsTheAgent) {
  const Malformed& c = GetParam();
  conversation("running", SessionStatus::Ready, "turn-1");
  json actions = json::array({c.request});
  FakeAgent agent(on_go(actions));
  auto live = start(agent, target());
  go(*live);

  // Stopping the agent is the last step.
  ASSERT_TRUE(test::eventually([&] { return !attached(); }));
  EXPECT_EQ(of_kind("turn/failed").at(0).payload,
            json({{"code", "approval_request_malformed"}, {"message", c.message}}));
  if (c.refusal) {
    EXPECT_TRUE(received(agent, *c.refusal));
  }
  EXPECT_EQ(record_status(), "failed");
  EXPECT_EQ(run_status("turn-1"), "failed");
  // The record was no longer "running" when the stopped agent's output ended.
  EXPECT_TRUE(of_kind("session/unhealthy").empty());
  EXPECT_TRUE(of_kind("approval.requested").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Pump, MalformedApprovalTest,
    ::testing::Values(
        Malformed{"without_id",
                  {{"write", R"({"jsonrpc":"2.0","method":"item/commandExecution/requestApproval","params":{"availableDecisions":["accept"]}})"
                             "\n"}},
                  "The provider requested approval in an unsupported format. Stop and retry this turn.", std::nullopt},
        Malformed{"without_decisions",
                  {{"request", "item/commandExecution/requestApproval"}, {"id", 3}, {"params", {{"command", "ls"}}}},
                  "The provider requested approval without any available decision. Stop and retry this turn.",
                  json{{"jsonrpc", "2.0"},
                       {"id", 3},
                       {"error", {{"code", -32602}, {"message", "Approval request did not advertise any supported decisions"}}}}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- End of output ------------------------------------------------------------------------------

/// True once the agent has read a request of `method`: on a busy machine a request sent just
/// before the agent is told to exit may otherwise reach it only after its end.
bool agent_received(const FakeAgent& agent, const std::string& method) {
  for (const std::string& line : agent.received()) {
    if (line.find("\"method\":\"" + method + "\"") != std::string::npos) return true;
  }
  return false;
}

TEST_F(PumpTest, TheEndOfOutputInterruptsTheRunningTurnAndFailsWhatWaits) {
  conversation("running", SessionStatus::Ready, "turn-1");
  track_turn("turn-1");
  FakeAgent agent(on_go({
      {{"request", "item/commandExecution/requestApproval"}, {"id", 4}, {"params", {{"availableDecisions", {"accept", "no"}}}}},
      {{"sleep_ms", 100}},
      {{"exit", 0}},
  }));
  auto live = start(agent, target());
  // A request the agent never answers, waiting when the output ends.
  auto waiting = std::async(std::launch::async, [&] {
    return test::error_message([&] { live->server->request("thread/read", nullptr); });
  });
  ASSERT_TRUE(test::eventually([&] { return agent_received(agent, "thread/read"); }));
  go(*live);

  EXPECT_EQ(waiting.get(), "codex app-server thread/read lost its process");
  ASSERT_TRUE(journaled("session/unhealthy"));
  EXPECT_EQ(of_kind("session/unhealthy").at(0).payload,
            json({{"reason", "app_server_exited"}, {"message", "The local agent process exited before the turn completed."}}));
  EXPECT_FALSE(attached());
  EXPECT_EQ(record_status(), "interrupted");
  EXPECT_EQ(run_status("turn-1"), "interrupted");
  EXPECT_EQ(of_kind("run.status_changed").at(0).payload["outcome"], json({{"reason", "app_server_exited"}}));
  ASSERT_TRUE(journaled("approval.expired"));
  EXPECT_EQ(of_kind("approval.expired").at(0).payload["reason"], "origin_process_exited");
  EXPECT_EQ(usage_rows().at("perf:openrouter:turn-1")["status"], "interrupted");
}

// The application stops the agent (a close) just after the agent wrote the turn's end, before
// its reader handed the end on: the end is still applied, so the turn is recorded completed and
// not settled as stopped.
TEST_F(PumpTest, AStopJustAfterTheAgentEndedTheTurnKeepsTheTurnCompleted) {
  conversation("running", SessionStatus::Ready, "turn-1");
  track_turn("turn-1");
  std::promise<void> held, release;
  std::shared_future<void> released = release.get_future().share();
  before_message = [&](const json& message) {
    if (message.value("method", "") != "turn/completed") return;
    held.set_value();
    released.wait();
  };
  FakeAgent agent(on_go({notify("turn/completed", {{"turn", {{"id", "turn-1"}, {"status", "completed"}}}})}));
  auto live = start(agent, target());
  const pid_t pid = live->server->pid();
  go(*live);
  held.get_future().wait();  // written and read, not handed on yet

  auto stopping = std::async(std::launch::async, [&] { manager->stop_agent(kSession); });
  // The end is handed on once the stop has killed and reaped the agent.
  const bool reaped = test::eventually([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; });
  release.set_value();
  stopping.get();
  ASSERT_TRUE(reaped);

  EXPECT_EQ(run_status("turn-1"), "completed");
  EXPECT_EQ(record_status(), "ready");
  EXPECT_TRUE(of_kind("session/unhealthy").empty());
  EXPECT_EQ(usage_rows().at("perf:openrouter:turn-1")["status"], "completed");
}

TEST_F(PumpTest, TheEndOfOutputLeavesAReadyConversationAndANewerAttachmentAlone) {
  struct Case {
    const char* record;
    bool reattached;
  };
  for (const Case c : {Case{"ready", false}, Case{"running", true}}) {
    SCOPED_TRACE(c.record);
    conversation(c.record, SessionStatus::Ready);
    FakeAgent agent(on_go({{{"sleep_ms", 100}}, {{"exit", 0}}}));
    auto live = start(agent, target());
    auto newer = std::make_shared<Session>();
    newer->attachment_id = uuid_v4();
    if (c.reattached) manager->attachments().replace(kSession, newer);
    // Waiting requests fail only after the end-of-output steps have run.
    auto waiting = std::async(std::launch::async, [&] {
      return test::error_message([&] { live->server->request("thread/read", nullptr); });
    });
    ASSERT_TRUE(test::eventually([&] { return agent_received(agent, "thread/read"); }));
    go(*live);
    ASSERT_EQ(waiting.get(), "codex app-server thread/read lost its process");
    EXPECT_EQ(attached(), c.reattached);
    EXPECT_EQ(record_status(), c.record);
    if (c.reattached) {
      EXPECT_EQ(manager->attachments().find(kSession), newer);
    }
    EXPECT_TRUE(of_kind("session/unhealthy").empty());
    manager->attachments().remove(kSession);
  }
}

// --- Standard error, titles, compaction ----------------------------------------------------------

TEST_F(PumpTest, StandardErrorLinesAreJournaledMaskedAndCapped) {
  conversation("ready", SessionStatus::Ready);
  FakeAgent agent(on_go({
      {{"stderr", "refresh failed: refresh_token=abc&x=1"}},
      {{"stderr", ""}},
      {{"stderr", std::string(300, 'x')}},
      {{"stderr", "after the long line"}},
  }));
  auto live = start(agent, target(), {}, AppServerOptions{.max_line = 128});
  go(*live);
  ASSERT_TRUE(journaled("app-server/stderr", 3));
  std::vector<json> lines;
  for (const storage::AppEvent& event : of_kind("app-server/stderr")) lines.push_back(event.payload);
  EXPECT_EQ(lines, (std::vector<json>{{{"line", "refresh failed: refresh_token=<redacted>&x=1"}},
                                      {{"line", ""}},
                                      {{"line", "after the long line"}}}));
}

/// The standard-error events of the conversation, oldest first: a line, or a count of lines not
/// kept ("dropped").
std::vector<json> stderr_payloads(const std::vector<storage::AppEvent>& journal) {
  std::vector<json> out;
  for (const storage::AppEvent& event : journal) {
    if (event.kind == "app-server/stderr") out.push_back(event.payload);
  }
  return out;
}

// What an agent writes last before it dies says why: here a provider that refused its key, after
// 400 lines of warnings. Those last lines are kept however much came before, and the end of the
// turn is told with them; the lines left out are counted where they stood.
TEST_F(PumpTest, TheLastLinesOfAnAgentThatDiesAreKeptAndToldWithTheEndOfItsTurn) {
  conversation("running", SessionStatus::Ready, "turn-1");
  track_turn("turn-1");
  const std::string panic = "thread 'main' panicked at 'provider key rejected: 401'";
  const std::string last = "error: the agent exits";
  FakeAgent agent(on_go({
      {{"stderr", "WARN codex_core::client: retrying the provider, warning {n}"}, {"repeat", 400}},
      {{"stderr", panic}},
      {{"stderr", last}},
      {{"exit", 101}},
  }));
  auto live = start(agent, target());
  go(*live);
  ASSERT_TRUE(journaled("session/unhealthy"));
  // Every line written is in the journal, kept or counted.
  std::vector<storage::AppEvent> all;
  std::vector<json> lines;
  ASSERT_TRUE(test::eventually([&] {
    all = journal();
    lines = stderr_payloads(all);
    std::size_t accounted = 0;
    for (const json& entry : lines) accounted += entry.contains("dropped") ? entry["dropped"].get<std::size_t>() : 1;
    return accounted == 402;
  }));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 2], json({{"line", panic}}));
  EXPECT_EQ(lines.back(), json({{"line", last}}));
  // Every count stands between the warnings it left out, and all 402 lines are accounted for.
  std::size_t kept = 0;
  std::size_t counted = 0;
  int previous = 0;  // the number of the last warning seen
  std::size_t pending = 0;
  for (const json& entry : lines) {
    if (entry.contains("dropped")) {
      pending += entry["dropped"].get<std::size_t>();
      EXPECT_NE(entry["line"].get<std::string>().find("counted here, not kept"), std::string::npos) << entry;
      continue;
    }
    ++kept;
    const std::string line = entry["line"];
    const int n = line.starts_with("WARN") ? std::stoi(line.substr(line.rfind(' ') + 1)) : line == panic ? 401 : 402;
    EXPECT_EQ(static_cast<std::size_t>(n - previous - 1), pending) << line;
    counted += pending;
    pending = 0;
    previous = n;
  }
  EXPECT_EQ(kept + counted, 402u);
  EXPECT_GT(counted, 0u);
  // The end of the turn comes after the lines, and tells the last of them.
  const auto unhealthy = std::find_if(all.begin(), all.end(), [](const auto& e) { return e.kind == "session/unhealthy"; });
  ASSERT_NE(unhealthy, all.end());
  EXPECT_TRUE(std::none_of(unhealthy, all.end(), [](const auto& e) { return e.kind == "app-server/stderr"; }));
  const json told = unhealthy->payload;
  EXPECT_EQ(told["message"], "The local agent process exited before the turn completed.");
  ASSERT_TRUE(told.contains("lastLines")) << told;
  const std::vector<std::string> shown = told["lastLines"];
  ASSERT_GE(shown.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(shown.end() - 2, shown.end()), (std::vector<std::string>{panic, last}));
}

/// The most memory this process has held since the last reset_peak_memory, in bytes; nullopt
/// where the kernel keeps no such figure.
std::optional<std::size_t> peak_memory() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return std::nullopt;
}
/// Resets the peak to the memory held now; false where it cannot be reset.
bool reset_peak_memory() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5" << std::flush); }

// The first line that says the agent will not install its sandbox helper is what the sandbox
// check needs; the same line again, here 40 times 10 MB while the journal is held by another
// writer, is counted like any other line that could never wait whole, and what waits stays
// within the bound.
TEST_F(PumpTest, LongLinesAboutTheSandboxKeepOneAndWaitWithinTheBound) {
  constexpr std::size_t kLine = std::size_t{10} << 20;
  conversation("ready", SessionStatus::Ready);
  const std::string refusal = "WARN codex_arg0: " + std::string(kSandboxRefusal) + " /tmp (line {n}) ";
  FakeAgent agent(on_go({{{"stderr", refusal}, {"repeat", 40}, {"pad", kLine}}, {{"exit", 0}}}));
  const bool measured = reset_peak_memory() && peak_memory();
  const std::size_t before = measured ? *peak_memory() : 0;

  storage::Connection holder = storage::connect(storage.database.path());
  holder.execute_batch("BEGIN IMMEDIATE");
  auto live = start(agent, target());
  go(*live);
  // The agent has written everything and gone.
  const bool gone = test::eventually([&] { return !attached(); }, std::chrono::seconds(60));
  holder.execute_batch("COMMIT");
  ASSERT_TRUE(gone);
  ASSERT_TRUE(journaled(std::string(kSandboxUnavailableKind)));
  // The count comes with the end of the stream.
  std::vector<json> lines;
  EXPECT_TRUE(test::eventually([&] {
    lines = stderr_payloads(journal());
    return !lines.empty() && lines.back().contains("dropped");
  }));
  if (measured) {
    // The waiting bound, and the reader's line with a copy or two of it.
    const std::size_t grown = *peak_memory() - before;
    EXPECT_LT(grown, StderrLimits{}.queued_bytes + 3 * kLine) << grown / (1 << 20) << " MiB";
  }
  ASSERT_EQ(lines.size(), 2u);
  const std::string kept = lines[0]["line"];
  EXPECT_TRUE(kept.starts_with("WARN codex_arg0: " + std::string(kSandboxRefusal) + " /tmp (line 1) ")) << kept.substr(0, 80);
  EXPECT_LE(kept.size(), StderrLimits{}.line_bytes);
  EXPECT_EQ(lines[1]["dropped"], 39);
}

// Short lines about the sandbox, 1,000 of them in one span: the first is what the check needs,
// the others are bounded like any line.
TEST_F(PumpTest, LinesAboutTheSandboxAfterTheFirstAreBoundedLikeAnyOther) {
  conversation("ready", SessionStatus::Ready);
  FakeAgent agent(on_go({{{"stderr", "WARN codex_arg0: " + std::string(kSandboxRefusal) + " /tmp ({n})"}, {"repeat", 1000}},
                         {{"exit", 0}}}));
  const StderrLimits limits{.span = std::chrono::hours(1)};
  auto live = start(agent, target(), EventPumpOptions{.stderr_limits = limits});
  go(*live);
  std::vector<json> lines;
  ASSERT_TRUE(test::eventually([&] {
    lines = stderr_payloads(journal());
    return !lines.empty() && lines.back().value("line", "").ends_with("(1000)");
  }));
  std::size_t kept = 0;
  std::size_t counted = 0;
  for (const json& entry : lines) {
    if (entry.contains("dropped")) {
      counted += entry["dropped"].get<std::size_t>();
    } else {
      ++kept;
    }
  }
  EXPECT_EQ(kept, limits.lines_per_span);
  EXPECT_EQ(counted, 1000 - limits.lines_per_span);
  EXPECT_EQ(of_kind(std::string(kSandboxUnavailableKind)).size(), 1u);
}

// An agent may print its key (a failed request quoting its headers, a configuration dump): what
// is stored of its standard error, and what the user is shown when it dies, holds no secret.
TEST_F(PumpTest, SecretsOnStandardErrorAreNeitherStoredNorShown) {
  const std::string provider_key = "prov-7f3a9c2e1b8d4f60a5e7c913d2";  // no pattern knows its shape
  const std::string app_key = "or-app-41c09e77b5a2d8f3";
  roots.env().set("OPENROUTER_API_KEY", app_key);
  struct Case {
    std::string line;
    std::string secret;
    std::string kept;  // what stays of the line
  };
  const std::vector<Case> cases = {
      {"provider refused x-api-key " + provider_key + " (401)", provider_key, "(401)"},
      {"config: api_key = \"hunter2-correct-horse\" model = \"m\"", "hunter2-correct-horse", "model = \"m\""},
      {"using OPENAI_API_KEY=raw-secret-value-123 for the request", "raw-secret-value-123", "for the request"},
      {"{\"password\": \"swordfish-swordfish\", \"user\": \"ann\"}", "swordfish-swordfish", "\"user\": \"ann\""},
      {"retrying with sk-proj-abcdefghijklmnop0123", "sk-proj-abcdefghijklmnop0123", "retrying with"},
      {"the application's own key " + app_key + " was sent", app_key, "was sent"},
      {"authorization: Bearer eyJhbGciOi.payload.sig", "eyJhbGciOi.payload.sig", "authorization"},
  };
  conversation("running", SessionStatus::Ready, "turn-1");
  json actions = json::array();
  for (const Case& c : cases) actions.push_back({{"stderr", c.line}});
  actions.push_back({{"exit", 1}});
  FakeAgent agent(on_go(actions));
  EventPumpTarget pump = target();
  pump.keys = {provider_key};
  auto live = start(agent, pump);
  go(*live);
  ASSERT_TRUE(journaled("app-server/stderr", cases.size()));
  ASSERT_TRUE(journaled("session/unhealthy"));

  const std::vector<json> stored = stderr_payloads(journal());
  const json shown = of_kind("session/unhealthy").at(0).payload.value("lastLines", json::array());
  auto check = [](const Case& c, const std::string& text) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(text.find(c.secret), std::string::npos) << text;
    EXPECT_NE(text.find("<redacted>"), std::string::npos) << text;
    EXPECT_NE(text.find(c.kept), std::string::npos) << text;
  };
  ASSERT_EQ(stored.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) check(cases[i], stored[i]["line"]);
  ASSERT_EQ(shown.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) check(cases[i], shown[i]);
}

// An agent (or a tool it runs) may write thousands of lines on its standard error in a turn.
// Writing them waits for the pipe, so a reader that waits for the journal holds the agent up; here
// the journal is held by another writer the whole time the agent writes 15,000 lines after an
// approval, and its next request must still reach the provider. The lines go into the journal
// once it is free again, bounded: the first of each span kept, in order, the rest counted.
TEST_F(PumpTest, AFloodOnStandardErrorNeverHoldsTheAgentUpAndIsStoredBounded) {
  constexpr int kLines = 15'000;
  conversation("running", SessionStatus::Ready, "turn-1");
  orvex::test::FakeModelServer provider(json::object());
  const json request = {{"threadId", "thr-1"}, {"command", "make"}, {"cwd", "/w"}, {"availableDecisions", {"accept", "decline"}}};
  const json next_request = {{"model", "m"}, {"stream", true}, {"input", {{{"role", "user"}, {"content", "go on"}}}}};
  FakeAgent agent(on_go({
      {{"request", "item/commandExecution/requestApproval"}, {"id", 7}, {"params", request}},
      {{"await_response", 7}},
      {{"stderr", "flood line {n} of the command's chatter"}, {"repeat", kLines}},
      {{"post", provider.base_url() + "/responses"}, {"body", next_request}},
      notify("turn/completed", {{"turn", {{"id", "turn-1"}, {"status", "completed"}}}}),
  }));
  // Spans of a second, so that the count of the last one comes soon.
  auto live = start(agent, target(), EventPumpOptions{.stderr_limits = {.lines_per_span = 256, .span = std::chrono::seconds(1)}});
  go(*live);
  ASSERT_TRUE(journaled("approval.requested"));
  const std::string approval_id = of_kind("approval.requested").at(0).payload["approvalId"];

  storage::Connection holder = storage::connect(storage.database.path());
  holder.execute_batch("BEGIN IMMEDIATE");
  // The decision reaches the agent first; its own journal entry waits for the holder.
  auto decided = std::async(std::launch::async, [&] {
    approvals::resolve_page_decision(*broker, *page, {kSession, approval_id, "once"});
  });
  const bool reached = test::eventually([&] { return provider.model_requests().size() == 1; }, std::chrono::seconds(10));
  holder.execute_batch("COMMIT");
  decided.get();
  EXPECT_TRUE(reached) << "the agent's request after the approval waited for the journal";
  ASSERT_TRUE(journaled("turn/completed"));

  std::size_t kept = 0;
  std::size_t dropped = 0;
  int last = 0;
  ASSERT_TRUE(test::eventually([&] {
    kept = dropped = 0;
    last = 0;
    for (const storage::AppEvent& event : of_kind("app-server/stderr")) {
      if (event.payload.contains("dropped")) {
        dropped += event.payload["dropped"].get<std::size_t>();
        continue;
      }
      const std::string line = event.payload["line"];
      const int n = std::stoi(line.substr(std::string("flood line ").size()));
      EXPECT_GT(n, last) << line;
      last = n;
      ++kept;
    }
    return kept + dropped == kLines;
  })) << kept << " kept, " << dropped << " counted";
  EXPECT_GT(dropped, 0u);
  EXPECT_LE(kept, kLines / 10);
}

// The agent says it cannot set up its sandbox at every start, maybe more than once; the
// conversation is told once, whatever the number of agents it has had.
TEST_F(PumpTest, AnAgentThatCannotSandboxIsToldOncePerConversation) {
  conversation("ready", SessionStatus::Ready);
  const std::string refusal = "WARN codex: " + std::string(kSandboxRefusal) + " /tmp/x/codex";
  for (int agent_number = 1; agent_number <= 2; ++agent_number) {
    FakeAgent agent(on_go({{{"stderr", refusal}}, {{"stderr", refusal}}}));
    auto live = start(agent, target());
    go(*live);
    ASSERT_TRUE(journaled("app-server/stderr", 2 * static_cast<std::size_t>(agent_number)));
  }
  const std::vector<storage::AppEvent> told = of_kind(std::string(kSandboxUnavailableKind));
  ASSERT_EQ(told.size(), 1u) << json(kinds()).dump();
  EXPECT_EQ(told[0].payload["code"], "agent_sandbox_unavailable");
  EXPECT_EQ(told[0].payload["remediation"], std::string(kSandboxRemediation));
  // The event follows the line that caused it.
  const std::vector<std::string> all = kinds();
  EXPECT_LT(std::find(all.begin(), all.end(), "app-server/stderr") - all.begin(),
            std::find(all.begin(), all.end(), std::string(kSandboxUnavailableKind)) - all.begin());
}

// What the agent says of its sandbox differs from machine to machine: where its home lies under
// the temporary folder it may go on without its helpers, its sandbox holding, or its sandboxed
// commands may fail for the missing helper. The user is told the sandbox is unavailable exactly
// in the second case, after the failed command; going on without the helpers gets only a note.
struct SandboxCase {
  const char* name;
  const char* line;      // the agent's line on standard error at its start
  const char* status;    // the command item as the agent reports it
  int exit_code;
  const char* output;
  bool unavailable;      // the conversation event and the error diagnostic
  bool noted;            // the note that the home lies under the temporary folder
};

class SandboxTest : public PumpTest, public ::testing::WithParamInterface<SandboxCase> {};

constexpr const char* kProceedsLine =
    "WARNING: proceeding, even though we could not create PATH aliases: Refusing to create helper binaries under "
    "temporary dir \"/tmp\" (codex_home: AbsolutePathBuf(\"/tmp/x/codex\"))";
constexpr const char* kRefusesLine = "WARN codex_arg0: Refusing to create helper binaries under temporary dir /tmp";
constexpr const char* kHelperMissing = "bwrap: execvp codex-linux-sandbox: No such file or directory\n";

TEST_P(SandboxTest, TheSandboxIsReportedUnavailableExactlyWhenItFails) {
  const SandboxCase& c = GetParam();
  orvex::test::RecordingDiagnostics diagnostics;
  manager = std::make_unique<CodexManager>(
      session::SessionPersistence{session::PersistenceRuntime{storage.database, events.first, diagnostics.service()}},
      leases, broker, receipts);
  conversation("running", SessionStatus::Ready, "turn-1");
  const json item = {{"threadId", "thr-1"},
                     {"turnId", "turn-1"},
                     {"item",
                      {{"type", "commandExecution"},
                       {"id", "call_1"},
                       {"command", "/bin/bash -lc 'touch sandboxed.txt'"},
                       {"status", c.status},
                       {"exitCode", c.exit_code},
                       {"aggregatedOutput", c.output}}}};
  // The line first, then the command: they come on two pipes, read by two threads.
  FakeAgent agent(on_go({{{"stderr", c.line}}},
                        json::array({{{"method", "then"},
                                      {"actions", {notify("item/completed", item),
                                                   notify("turn/completed", {{"turn", {{"id", "turn-1"}, {"status", "completed"}}}})}}}})));
  auto reported = [&](std::string_view code) {
    std::vector<diagnostics::DiagnosticEvent> out;
    for (diagnostics::DiagnosticEvent& event : diagnostics.events()) {
      if (event.code == code) out.push_back(std::move(event));
    }
    return out;
  };
  auto live = start(agent, target("never"));
  go(*live);
  // What the line brings about is done before the command comes, as at an agent's start.
  if (c.noted) {
    ASSERT_TRUE(test::eventually([&] { return !reported(kHomeInTempCode).empty(); }));
  } else {
    ASSERT_TRUE(journaled(std::string(kSandboxUnavailableKind)));
  }
  live->server->notify("then");
  ASSERT_TRUE(journaled("turn/completed"));

  // The command is journaled, for the page, as the agent reported it.
  const std::vector<storage::AppEvent> commands = of_kind("item/completed");
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].payload, item);
  const std::vector<std::string> all = kinds();
  const std::vector<storage::AppEvent> told = of_kind(std::string(kSandboxUnavailableKind));
  ASSERT_EQ(told.size(), c.unavailable ? 1u : 0u) << json(all).dump();
  if (c.unavailable) {
    EXPECT_EQ(told[0].payload["code"], "agent_sandbox_unavailable");
    // It follows what showed it: the line where the agent did not proceed, else the command.
    const char* shown_by = c.noted ? "item/completed" : "app-server/stderr";
    EXPECT_EQ(std::find(all.begin(), all.end(), std::string(kSandboxUnavailableKind)) - all.begin(),
              std::find(all.begin(), all.end(), shown_by) - all.begin() + 1)
        << json(all).dump();
  }
  const std::vector<diagnostics::DiagnosticEvent> errors = reported(kSandboxUnavailableCode);
  ASSERT_EQ(errors.size(), c.unavailable ? 1u : 0u);
  if (c.unavailable) {
    EXPECT_EQ(errors[0].severity, diagnostics::Severity::error);
    EXPECT_EQ(errors[0].correlation.session_id, kSession);
  }
  const std::vector<diagnostics::DiagnosticEvent> notes = reported(kHomeInTempCode);
  ASSERT_EQ(notes.size(), c.noted ? 1u : 0u);
  if (c.noted) {
    EXPECT_EQ(notes[0].severity, diagnostics::Severity::info);
    EXPECT_EQ(notes[0].correlation.session_id, kSession);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Pump, SandboxTest,
    ::testing::Values(
        // Today's machines: the agent proceeds and its commands run.
        SandboxCase{"proceeds_and_its_command_runs", kProceedsLine, "completed", 0, "", false, true},
        SandboxCase{"proceeds_and_its_command_fails_for_itself", kProceedsLine, "failed", 1,
                    "touch: cannot touch 'sandboxed.txt': Permission denied\n", false, true},
        // A command that prints the helper's failure text and succeeds is no failed sandbox.
        SandboxCase{"proceeds_and_a_command_prints_the_text", kProceedsLine, "completed", 0, kHelperMissing, false,
                    true},
        // Proceeding, yet the sandboxed command fails for the missing helper.
        SandboxCase{"proceeds_but_the_helper_is_missing", kProceedsLine, "failed", 1, kHelperMissing, true, true},
        // Earlier machines: no proceeding, and every sandboxed command fails.
        SandboxCase{"refuses_and_the_helper_is_missing", kRefusesLine, "failed", 1, kHelperMissing, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PumpTest, TitlesAndCompactionNotices) {
  conversation("ready", SessionStatus::Ready);
  manager->compactions().set_source(kSession, "model_switch");
  auto waited = manager->compactions().await_compaction(kSession);
  FakeAgent agent(on_go({
      notify("thread/compacted", {{"threadId", "thr-1"}}),
      notify("thread/compacted", {{"threadId", "thr-1"}}),
      notify("thread/compact/completed", {{"threadId", "thr-1"}}),
      notify("thread/name/updated", {{"threadId", "thr-1"}, {"threadName", "  Fix the build "}}),
      notify("thread/name/updated", {{"threadId", "thr-1"}, {"name", "   "}}),
      notify("thread/name/updated", {{"threadId", "thr-1"}, {"threadName", "Fix the build"}}),
  }));
  auto live = start(agent, target());
  go(*live);
  ASSERT_TRUE(journaled("thread/name/updated", 3));

  const auto compacted = of_kind("thread/compacted");
  EXPECT_EQ(compacted.at(0).payload, json({{"threadId", "thr-1"}, {"source", "model_switch"}}));
  EXPECT_EQ(compacted.at(1).payload, json({{"threadId", "thr-1"}}));
  Recv<std::optional<std::string>> done = waited.try_recv();
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(*done, std::nullopt);

  const CodexSessionRecord stored = home::load_records(manager->records_path()).at(kSession);
  EXPECT_EQ(stored.title, "Fix the build");
  EXPECT_EQ(stored.title_origin, "manual");
  EXPECT_EQ(core.get_session(kSession)->title, "Fix the build");
  // The same title again stores nothing.
  EXPECT_EQ(of_kind("session.title_changed").size(), 1u);
}

// --- A burst of streamed deltas ------------------------------------------------------------------

struct Burst {
  std::size_t max_batch;
  int deltas;
};

class BurstTest : public PumpTest, public ::testing::WithParamInterface<Burst> {};

TEST_P(BurstTest, EveryDeltaIsJournaledInOrderBeforeTheTurnEnds) {
  const int kDeltas = GetParam().deltas;
  conversation("running", SessionStatus::Ready, "turn-1");
  track_turn("turn-1");
  FakeAgent agent(on_go({
      notify("turn/started", {{"turn", {{"id", "turn-1"}}}}),
      {{"notify", "item/agentMessage/delta"}, {"params", {{"delta", "x"}, {"turnId", "turn-1"}}}, {"repeat", kDeltas}},
      notify("turn/completed", {{"turn", {{"id", "turn-1"}, {"status", "completed"}}}}),
  }));
  auto live = start(agent, target(), EventPumpOptions{.max_batch = GetParam().max_batch});
  go(*live);
  ASSERT_TRUE(test::eventually([&] { return !of_kind("run.status_changed").empty(); }, std::chrono::seconds(60)));

  const std::vector<storage::AppEvent> all = journal();
  std::vector<std::string> turn_kinds;
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].session_sequence, static_cast<std::int64_t>(i + 1));
    if (all[i].kind != "item/agentMessage/delta") turn_kinds.push_back(all[i].kind);
  }
  EXPECT_EQ(all.size(), kDeltas + 5u);
  EXPECT_EQ(turn_kinds, (std::vector<std::string>{"session.created", "run.started", "turn/started", "turn/completed",
                                                  "run.status_changed"}));
  // Each event was broadcast once, in journal order (the last one after its commit, so perhaps
  // only after the journal above was read).
  std::vector<std::int64_t> broadcast;
  test::eventually([&] {
    while (auto event = events.second.try_recv()) broadcast.push_back(event->sequence);
    return broadcast.size() >= kDeltas + 3u;
  });
  ASSERT_EQ(broadcast.size(), kDeltas + 3u);  // the fixture's own session and run events were not broadcast
  EXPECT_TRUE(std::is_sorted(broadcast.begin(), broadcast.end()));
}

// One transaction per notification commits about a hundred a second here, so that case streams
// fewer deltas.
INSTANTIATE_TEST_SUITE_P(Pump, BurstTest, ::testing::Values(Burst{1, 200}, Burst{256, 3000}),
                         [](const auto& info) { return "batch_" + std::to_string(info.param.max_batch); });

TEST_F(PumpTest, WhenTheJournalRefusesEventsStillReachThePageAndApprovalsAreDeclined) {
  conversation("ready", SessionStatus::Ready);
  storage::connect(storage.database.path())
      .execute_batch(
          "CREATE TRIGGER fail_events BEFORE INSERT ON events BEGIN SELECT RAISE(ABORT, 'journal unavailable'); END;");
  FakeAgent agent(on_go({
      {{"notify", "item/agentMessage/delta"}, {"params", {{"delta", "x"}}}, {"repeat", 50}},
      notify("turn/started", {{"turn", {{"id", "t"}}}}),
      {{"request", "item/commandExecution/requestApproval"}, {"id", 5}, {"params", {{"availableDecisions", {"accept", "decline"}}}}},
  }));
  auto live = start(agent, target());
  go(*live);
  ASSERT_TRUE(test::eventually([&] { return page->events().size() == 51; }));
  std::vector<std::string> kinds_seen;
  for (const auto& [name, payload] : page->events()) {
    EXPECT_EQ(name, "runtime:event");
    kinds_seen.push_back(json::parse(payload)["payload"]["kind"]);
  }
  EXPECT_EQ(kinds_seen.back(), "turn/started");
  EXPECT_EQ(std::count(kinds_seen.begin(), kinds_seen.end(), "item/agentMessage/delta"), 50);
  // An approval nobody can be asked about is declined rather than left waiting.
  EXPECT_TRUE(received(agent, {{"jsonrpc", "2.0"}, {"id", 5}, {"result", {{"decision", "decline"}}}}));
}

}  // namespace
}  // namespace orvex::codex
