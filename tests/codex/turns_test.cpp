// Starting a turn on an attached conversation, against the scripted fake agent read by the
// event pump: what is journaled and sent, the tracker and metering bound to the turn, the run,
// and turn ends that arrive before the run exists.
#include <gtest/gtest.h>

#include "codex/manager.h"
#include "core/json.h"
#include "pump_fixture.h"

namespace orvex::codex {
namespace {

using nlohmann::json;
using session::SessionStatus;
using test::FakeAgent;
using test::PumpTest;

// The tests attach a fake agent, call start_turn_inner and follow one turn through the agent's
// requests, the journal, the run and the session and record statuses. The agent's answer supplies
// the turn id, which also becomes the run id, so the run can be created only after that answer. An
// end for the turn may therefore be waiting already, in turn_outcomes or in the journal, and must
// be applied once the run exists. Other tests stop the start at successive stages: checking the
// input, the agent's answer and creating the run.
json rules(json turn_start_actions) {
  return {{"rules",
           {{{"method", "turn/start"}, {"actions", std::move(turn_start_actions)}},
            {{"method", "thread/name/set"}, {"actions", {{{"reply", json::object()}}}}},
            {{"method", "turn/interrupt"}, {"actions", {{{"reply", json::object()}}}}}}}};
}

// The id given here is the one the tests look up with run_status("turn-1").
const json kAccepted = {{"reply", {{"turn", {{"id", "turn-1"}}}}}};

class TurnTest : public PumpTest {
 protected:
  std::shared_ptr<Session> attach(json scenario) {
    agent_ = std::make_unique<FakeAgent>(std::move(scenario));
    return start(*agent_, target());
  }
  /// The requests the agent received, by method.
  std::vector<json> sent(const std::string& method) const {
    std::vector<json> out;
    for (const std::string& line : agent_->received()) {
      json message = json::parse(line);
      if (message.value("method", "") == method) out.push_back(std::move(message));
    }
    return out;
  }
  // Empties the receiver, so a second call would report just what came later. Tests keep the
  // result in a variable when they search it more than once.
  std::vector<std::string> broadcast() {
    std::vector<std::string> out;
    while (auto event = events.second.try_recv()) out.push_back(event->kind);
    return out;
  }

  std::unique_ptr<FakeAgent> agent_;
};

TEST_F(TurnTest, ATurnIsJournaledSentMeteredTitledAndRun) {
  conversation("ready", SessionStatus::Ready);
  // The automatic title replaces a title of default origin; without this line no thread/name/set
  // request would be expected.
  manager->records()->map[kSession].title_origin = "default";
  auto live = attach(rules({kAccepted}));

  const CodexSessionInfo info =
      manager->start_turn_inner(kSession, "  please fix the build.  ", "max", std::string(" c1 "), true);
  EXPECT_EQ(info.session_id, kSession);
  EXPECT_EQ(info.thread_id, "thr-1");
  EXPECT_EQ(info.turn_id, "turn-1");
  EXPECT_EQ(live->active_turn(), "turn-1");

  const std::vector<json> starts = sent("turn/start");
  ASSERT_EQ(starts.size(), 1u);
  // The prompt goes out with its spaces, although a blank one is refused. The effort "max" passed
  // to the call appears here as a field of the request.
  EXPECT_EQ(starts[0]["params"],
            json({{"threadId", "thr-1"},
                  {"model", "openai/gpt-5.6-luna"},
                  {"input", {{{"type", "text"}, {"text", "  please fix the build.  "}, {"textElements", json::array()}}}},
                  {"approvalPolicy", "untrusted"},
                  {"effort", "max"}}));

  // The client id " c1 " is trimmed for the journaled message id, while the acceptance event below
  // repeats it exactly as the caller gave it.
  EXPECT_EQ(of_kind("message.created").at(0).payload,
            json({{"messageId", "c1"}, {"role", "user"}, {"content", "  please fix the build.  "}}));
  EXPECT_EQ(of_kind("turn/accepted").at(0).payload, json({{"turnId", "turn-1"}, {"userMessageId", " c1 "}}));
  EXPECT_EQ(run_status("turn-1"), "running");
  EXPECT_EQ(record_status(), "running");
  EXPECT_EQ(session_status(), "running");
  // The title drops the opening "please" and the final full stop and raises the first letter. One
  // thread/name/set request shows the agent was told as well.
  EXPECT_EQ(manager->records()->map.at(kSession).title, "Fix the build");
  EXPECT_EQ(sent("thread/name/set").size(), 1u);
  const std::vector<std::string> kinds_broadcast = broadcast();
  EXPECT_NE(std::find(kinds_broadcast.begin(), kinds_broadcast.end(), "run.started"), kinds_broadcast.end());

  // The tracker carries the agent's turn id and the key the proxy meters under.
  const TurnPerformanceTracker tracker = manager->performance_trackers()->map.at(kSession);
  EXPECT_EQ(tracker.turn_id, "turn-1");
  EXPECT_EQ(tracker.provider, "openrouter");
  // The key leased for metering must equal the tracker's request id, otherwise usage counted by
  // the proxy could not be matched to this turn.
  EXPECT_EQ(leases->turns, (std::vector<std::pair<std::string, std::string>>{{kSession, tracker.request_id}}));
  // The run's metadata names the thread and the effort.
  const auto run = core.get_run("turn-1");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->mode, "codex_turn");
  EXPECT_EQ(run->model, "openai/gpt-5.6-luna");
}

TEST_F(TurnTest, RefusedBeforeAnythingHappens) {
  conversation("ready", SessionStatus::Ready);
  auto live = attach(rules({kAccepted}));
  // The three calls fail on the prompt, the effort and the attachment in turn. The checks after
  // them show that none had got as far as journaling, sending or taking a lease.
  EXPECT_EQ(test::error_message([&] { manager->start_turn_inner(kSession, " \n\t ", {}, {}, true); }),
            "prompt must not be empty");
  EXPECT_EQ(test::error_message([&] { manager->start_turn_inner(kSession, "go", "extreme", {}, true); }),
            "unsupported reasoning effort: extreme");
  const Error detached = test::expect_error([&] { manager->start_turn_inner("s-none", "go", {}, {}, true); });
  EXPECT_TRUE(is_detached_failure(detached));
  EXPECT_TRUE(sent("turn/start").empty());
  EXPECT_TRUE(of_kind("message.created").empty());
  EXPECT_TRUE(leases->turns.empty());
}

TEST_F(TurnTest, AFailedTurnStartLeavesNoTracker) {
  struct Case {
    json answer;
    std::string error;
  };
  // In the second row the agent reports success, but a number under "turnId" is not the expected
  // turn object with an id, so the start must fail instead of running a turn it cannot name.
  const Case cases[] = {
      {{{"error", {{"code", -32000}, {"message", "busy"}}}}, R"(codex app-server turn/start error: {"code":-32000,"message":"busy"})"},
      {{{"reply", {{"turnId", 5}}}}, R"(Codex turn/start response missing turn id: {"turnId":5})"},
  };
  conversation("ready", SessionStatus::Ready);
  for (const Case& c : cases) {
    auto live = attach(rules({c.answer}));
    EXPECT_EQ(test::error_message([&] { manager->start_turn_inner(kSession, "go", {}, std::string("   "), true); }),
              c.error);
    // A tracker left under the session would describe a turn that never started.
    EXPECT_FALSE(manager->performance_trackers()->map.contains(kSession));
    live->server->stop();
  }
  // The prompt was journaled each time, a blank client id giving a "user-" id.
  const auto prompts = of_kind("message.created");
  // One message for each case: the prompt is journaled before turn/start is answered, so it stays
  // even when the agent refuses.
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_TRUE(prompts[0].payload["messageId"].get<std::string>().starts_with("user-"));
  EXPECT_EQ(record_status(), "ready");
}

TEST_F(TurnTest, ATurnEndBeforeTheRunExistsIsApplied) {
  conversation("ready", SessionStatus::Ready);
  // The agent ends the turn before it answers turn/start.
  auto live = attach(rules({{{"notify", "turn/completed"}, {"params", {{"turn", {{"id", "turn-1"}, {"status", "completed"}}}}}},
                            kAccepted}));
  // The notification and the reply share one stream and are written in that order, so the pump has
  // seen the end before this call can learn the turn id.
  manager->start_turn_inner(kSession, "go", {}, {}, false);
  EXPECT_EQ(run_status("turn-1"), "completed");
  EXPECT_EQ(session_status(), "ready");
  EXPECT_EQ(record_status(), "ready");
  EXPECT_TRUE(of_kind("message.created").empty());  // recording was off
  const std::vector<std::string> kinds_broadcast = broadcast();
  // The turn is already over when its run appears, so listeners get a status change and no
  // run.started that would show it as running.
  EXPECT_EQ(std::find(kinds_broadcast.begin(), kinds_broadcast.end(), "run.started"), kinds_broadcast.end());
  EXPECT_NE(std::find(kinds_broadcast.begin(), kinds_broadcast.end(), "run.status_changed"), kinds_broadcast.end());
}

TEST_F(TurnTest, AnEarlierTurnsEndIsNotTakenOver) {
  conversation("ready", SessionStatus::Ready);
  // Puts in place an end that belongs to turn-0. Turn ids have to be compared before an outcome is
  // applied, or the new turn-1 would be closed as completed as soon as it started.
  manager->turn_outcomes().put(kSession, {"turn/completed", {{"turn", {{"id", "turn-0"}}}}});
  auto live = attach(rules({kAccepted}));
  manager->start_turn_inner(kSession, "go", {}, {}, true);
  EXPECT_EQ(run_status("turn-1"), "running");
  EXPECT_EQ(session_status(), "running");
  // The stale outcome is discarded too, so it cannot be met again by a later turn.
  EXPECT_FALSE(manager->turn_outcomes().peek(kSession));
}

TEST_F(TurnTest, ATurnEndFoundInTheJournalIsApplied) {
  conversation("ready", SessionStatus::Ready);
  // The end is written straight to the journal and not to turn_outcomes, so searching the journal
  // by turn id is the way left to discover that turn-1 failed.
  storage::EventAppend failed;
  failed.kind = "turn/failed";
  failed.session_id = kSession;
  failed.source = storage::EventSource::Codex;
  failed.payload = {{"turnId", "turn-1"}, {"error", "boom"}};
  core.append_and_broadcast(failed);
  auto live = attach(rules({kAccepted}));
  // Without a prompt number the whole journal is read (a journaled prompt would come after this
  // end, and the turn's own events only after its prompt).
  manager->start_turn_inner(kSession, "go", {}, {}, false);
  EXPECT_EQ(run_status("turn-1"), "failed");
  EXPECT_EQ(session_status(), "failed");
  EXPECT_EQ(record_status(), "failed");
}

TEST_F(TurnTest, ARunThatCannotBeCreatedInterruptsTheTurn) {
  conversation("ready", SessionStatus::Ready, "other-run");  // the session already has an active run
  auto live = attach(rules({kAccepted}));
  const Error error = test::expect_error([&] { manager->start_turn_inner(kSession, "go", {}, {}, true); });
  // The outer message names the step that failed, and the cause, the run already active on the
  // session, stays further down the chain.
  EXPECT_EQ(error.message(), "persist Codex run before exposing running state");
  EXPECT_NE(error.chain().find("session already has active run: other-run"), std::string::npos) << error.chain();
  // The agent has accepted turn-1 by the time the run is refused. Without this interrupt it would
  // go on working on a turn that has no run to record it.
  const auto interrupts = sent("turn/interrupt");
  ASSERT_EQ(interrupts.size(), 1u);
  EXPECT_EQ(interrupts[0]["params"], json({{"threadId", "thr-1"}, {"turnId", "turn-1"}}));
}

}  // namespace
}  // namespace orvex::codex
