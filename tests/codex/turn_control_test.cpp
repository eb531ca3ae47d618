// Steering, interrupting, compacting and reading the thread of an attached conversation, against
// the scripted fake agent read by the event pump.
#include <gtest/gtest.h>

#include "codex/approval_bridge.h"
#include "codex/send_turn.h"
#include "codex/turn_control.h"
#include "pump_fixture.h"
#include "support/errors.h"

namespace orvex::codex {
namespace {

using nlohmann::json;
using session::SessionStatus;
using test::FakeAgent;

// The tests put a conversation in place, attach a fake agent whose rules fix its answer to each
// method, and call one of the turn control functions. They then compare the parameters the agent
// received, the events journaled and the state left on the session or in the compaction table.
// Steering and interrupting depend on the active turn, which the tests set by hand on the live
// session. Compaction also needs the pump, since its outcome arrives as a notification after the
// request has been answered.
json rule(const std::string& method, json actions) { return {{"method", method}, {"actions", std::move(actions)}}; }
// The fake puts the request's own params in place of "$params", so one returned value shows both
// what was sent and that the result came back unchanged.
json echo() { return json::array({{{"reply", "$params"}}}); }
json refuse() { return json::array({{{"error", {{"code", -32000}, {"message", "no"}}}}}); }

class TurnControlTest : public test::PumpTest {
 protected:
  // A second call replaces agent_, so sent then reports on the newest agent alone.
  std::shared_ptr<Session> attach(json rules) {
    agent_ = std::make_unique<FakeAgent>(json{{"rules", std::move(rules)}});
    return start(*agent_, target());
  }
  // Returns the params, not the whole message. The default in value lets lines without a method,
  // such as answers to the agent, be passed over instead of throwing.
  std::vector<json> sent(const std::string& method) const {
    std::vector<json> out;
    for (const std::string& line : agent_->received()) {
      json message = json::parse(line);
      if (message.value("method", "") == method) out.push_back(message["params"]);
    }
    return out;
  }
  // The compaction table is queried for a source and a waiter separately; a failed compaction has
  // to clear both.
  bool has_source() const { return manager->compactions().source(kSession).has_value(); }
  bool has_waiter() const { return manager->compactions().has_waiter(kSession); }

  std::unique_ptr<FakeAgent> agent_;
};

TEST_F(TurnControlTest, SteeringNeedsTextAndATurnThenSendsAndJournalsTheTextAsGiven) {
  conversation("ready", SessionStatus::Ready);
  auto live = attach({rule("turn/steer", echo())});
  // Blank text is refused before the turn is looked at: no turn is active here either, yet the
  // message is about the text.
  EXPECT_EQ(orvex::test::error_message([&] { steer_turn(*manager, {kSession, "   "}); }), "steer text must not be empty");
  EXPECT_EQ(orvex::test::error_message([&] { steer_turn(*manager, {kSession, "go"}); }),
            "session s1 has no active turn to steer");
  EXPECT_TRUE(is_detached_failure(orvex::test::expect_error([&] { steer_turn(*manager, {"s-none", "go"}); })));
  EXPECT_TRUE(of_kind("message.created").empty());

  live->set_active_turn("turn-7");
  steer_turn(*manager, {kSession, "  also the tests  "});
  // The spaces around the text reach the agent and the journal untouched. Trimming may decide
  // whether the text is empty but must not alter what is sent.
  EXPECT_EQ(sent("turn/steer"),
            std::vector<json>({{{"threadId", "thr-1"},
                                {"expectedTurnId", "turn-7"},
                                {"input", {{{"type", "text"}, {"text", "  also the tests  "}, {"textElements", json::array()}}}}}}));
  const auto message = of_kind("message.created");
  ASSERT_EQ(message.size(), 1u);
  EXPECT_EQ(message[0].payload["content"], "  also the tests  ");
  EXPECT_EQ(message[0].payload["role"], "user");
  EXPECT_TRUE(message[0].payload["messageId"].get<std::string>().starts_with("user-"));
  EXPECT_EQ(of_kind("turn/accepted").at(0).payload, json({{"turnId", "turn-7"}, {"userMessageId", nullptr}}));
  // Steering adds input to the running turn, so the active turn id stays as it was.
  EXPECT_EQ(live->active_turn(), "turn-7");
}

TEST_F(TurnControlTest, ARefusedSteerLeavesTheMessageWithoutAcceptance) {
  conversation("ready", SessionStatus::Ready);
  auto live = attach({rule("turn/steer", refuse())});
  live->set_active_turn("turn-7");
  EXPECT_EQ(orvex::test::error_message([&] { steer_turn(*manager, {kSession, "more"}); }),
            R"(codex app-server turn/steer error: {"code":-32000,"message":"no"})");
  // The message is journaled before the agent is asked, so a refusal leaves it in place with no
  // turn/accepted event to match.
  EXPECT_EQ(of_kind("message.created").size(), 1u);
  EXPECT_TRUE(of_kind("turn/accepted").empty());
}

TEST_F(TurnControlTest, InterruptSendsOnlyWhenATurnWasStartedAndExpiresItsApprovals) {
  conversation("ready", SessionStatus::Ready);
  // Unlike steering, interrupting a conversation with nothing attached returns quietly. The same
  // holds below for an attached one without an active turn.
  interrupt_turn(*manager, broker.get(), *page, {"s-none"});
  auto live = attach({rule("turn/interrupt", echo())});
  interrupt_turn(*manager, broker.get(), *page, {kSession});
  EXPECT_TRUE(sent("turn/interrupt").empty());

  // A running turn is interrupted and the approvals it was waiting on expire.
  live->set_active_turn("turn-3");
  auto [resolver, answer] = approvals::HostDecisionResolver::pair();
  // The approval is filed under the same session as the turn, which is how the interrupt finds it
  // and expires it with the reason checked below.
  broker->request(*page, shell_approval_kind("execCommandApproval", {{"command", "ls"}}, {"yes", "no"}),
                  {kSession, "agent-1"}, resolver);
  interrupt_turn(*manager, broker.get(), *page, {kSession});
  EXPECT_EQ(sent("turn/interrupt"), std::vector<json>({{{"threadId", "thr-1"}, {"turnId", "turn-3"}}}));
  ASSERT_EQ(of_kind("approval.expired").size(), 1u);
  EXPECT_EQ(of_kind("approval.expired").at(0).payload["reason"], "origin_interrupted");
}

TEST_F(TurnControlTest, ThreadReadsPassParamsAndResultsThrough) {
  conversation("ready", SessionStatus::Ready);
  // The returned session is not kept: the reads below find the attachment by session id.
  attach({rule("thread/read", echo()), rule("thread/items/list", echo())});
  EXPECT_EQ(read_thread(*manager, {kSession, "thr-1", true}), json({{"threadId", "thr-1"}, {"includeTurns", true}}));
  EXPECT_EQ(read_thread(*manager, {kSession, "thr-1", false})["includeTurns"], false);
  // An absent cursor or limit is left out of the request, not sent as null; the next call shows
  // both present.
  EXPECT_EQ(list_thread_items(*manager, {kSession, "thr-1", std::nullopt, std::nullopt}), json({{"threadId", "thr-1"}}));
  EXPECT_EQ(list_thread_items(*manager, {kSession, "thr-1", "c-2", 50u}),
            json({{"threadId", "thr-1"}, {"cursor", "c-2"}, {"limit", 50}}));
  // The requested thread must be the attached one, thr-1. A known session id alone does not give
  // access to other threads.
  EXPECT_EQ(orvex::test::error_message([&] { read_thread(*manager, {kSession, "thr-other", true}); }),
            "thread thr-other is not owned by session s1");
}

TEST_F(TurnControlTest, CompactionWaitsForThePumpAndCleansUpOnEveryFailure) {
  conversation("ready", SessionStatus::Ready);
  // Completed: the agent accepts, then reports the compaction done.
  auto live = attach({rule("thread/compact/start",
                           {{{"reply", json::object()}}, {{"notify", "thread/compact/completed"}, {"params", {{"threadId", "thr-1"}}}}})});
  // Ten seconds is just an upper bound; the call returns as soon as the pump reports the
  // completion that follows the reply.
  compact_thread(*manager, kSession, *live, "model_switch", std::chrono::seconds(10));
  EXPECT_FALSE(has_waiter());
  EXPECT_EQ(sent("thread/compact/start"), std::vector<json>({{{"threadId", "thr-1"}}}));

  struct Case {
    json actions;
    std::string error;
  };
  // The three rows fail at different stages: the request is refused, the agent accepts but its
  // turn fails, and the agent accepts but then stays silent until the time limit.
  const Case cases[] = {
      {refuse(), "thread/compact/start failed; staying on the current model"},
      {{{{"reply", json::object()}}, {{"notify", "turn/failed"}, {"params", {{"turn", {{"id", "t"}}}}}}},
       "context compaction ended with turn/failed"},
      {{{{"reply", json::object()}}}, "timed out waiting for thread/compacted; staying on the current model"},
  };
  for (const Case& c : cases) {
    live = attach({rule("thread/compact/start", c.actions)});
    // The 1500 ms limit has to leave the first two rows time to fail for their own reason, as a
    // slower agent would give the timeout text instead.
    EXPECT_EQ(orvex::test::error_message(
                  [&] { compact_thread(*manager, kSession, *live, "model_switch", std::chrono::milliseconds(1500)); }),
              c.error);
    // A source or waiter left behind would still be registered when the next compaction of this
    // session starts.
    EXPECT_FALSE(has_source()) << c.error;
    EXPECT_FALSE(has_waiter()) << c.error;
  }
}

TEST_F(TurnControlTest, ANewerCompactionSupersedesTheWaitingOne) {
  conversation("ready", SessionStatus::Ready);
  auto live = attach({rule("thread/compact/start", {{{"reply", json::object()}}})});
  // Registers a waiter by hand to play the older compaction, so its receiver can be examined after
  // the newer one takes its place.
  auto receiver = manager->compactions().await_compaction(kSession);
  // This agent accepts but reports no completion, so the newer compaction ends by timing out after
  // 200 ms. The older waiter must have been told by then.
  EXPECT_THROW(compact_thread(*manager, kSession, *live, "model_switch", std::chrono::milliseconds(200)), Error);
  auto older = receiver.try_recv();
  ASSERT_TRUE(older.has_value());
  // The outer optional says that an outcome arrived, and the inner one holds the error text.
  EXPECT_EQ(*older, std::optional<std::string>("context compaction was superseded"));
}

}  // namespace
}  // namespace orvex::codex
