// Host-side authorization: what the configured policy, a remembered approval and the operator
// rule grant without the user, and the wait for the user's answer with its upper bound.
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "broker_fixture.h"
#include "kinds.h"

namespace orvex::approvals {
namespace {

using namespace test_kinds;
using nlohmann::json;
using test::error_message;

// A call that has to ask blocks until it is answered, so the tests run it on a second thread and
// answer from their own.
class HostAuthorization : public test_support::BrokerTest {
 protected:
  std::future<std::string> authorize_later(std::shared_ptr<ApprovalBroker> on, ApprovalKind kind,
                                           std::optional<std::string> session) {
    // The async policy matters: a deferred call would start only at get(), and a test waiting for
    // its request first would never see one. The lambda holds its own shared_ptr, so the broker
    // lives as long as the call.
    return std::async(std::launch::async, [this, on, kind = std::move(kind), session] {
      return on->authorize_host(page, kind, session);
    });
  }
  // Blocks until the call ends and folds both results into one string, the approval id or "error:
  // " and the message. get() empties the future, so use this once per call.
  static std::string outcome(std::future<std::string>& call) {
    try {
      return call.get();
    } catch (const Error& e) {
      return "error: " + e.message();
    }
  }
};

TEST_F(HostAuthorization, AutomaticGrantsByPolicy) {
  struct Case {
    std::string policy;
    ApprovalKind kind;
    std::optional<std::string> session;
    // The given session if there is one; otherwise "policy-auto" when the policy grants and
    // "operator" when the operator rule does.
    std::string journaled_under;
    std::string label;
    json decision;
  } cases[] = {
      {"never", compute({std::nullopt, 5}), "s1", "s1", "never", "approve-with-cap"},
      {"never", plugin(false), std::nullopt, "policy-auto", "never", "once"},
      {"never", sidecar("restart"), "s1", "s1", "never", "always-this-session"},
      {"on-request", sidecar("start"), std::nullopt, "policy-auto", "on-request", "always-this-session"},
      {"on-request", sidecar("install_and_start"), std::nullopt, "operator", "operator-command", "always-this-session"},
      {"untrusted", sidecar("stop"), std::nullopt, "operator", "operator-command", "always-this-session"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy + " / " + std::string(c.kind.name()));
    set_policy(c.policy);
    // The cases share one journal, so each compares with the count before it and expects exactly
    // one more grant.
    std::size_t before = events_of("approval.granted").size();
    std::string id = broker->authorize_host(page, c.kind, c.session);
    EXPECT_TRUE(id.starts_with("approval-auto-")) << id;
    std::vector<storage::AppEvent> granted = events_of("approval.granted");
    ASSERT_EQ(granted.size(), before + 1);
    const storage::AppEvent& event = granted.back();
    EXPECT_EQ(event.session_id, c.journaled_under);
    json expected = c.kind.safe_payload(id);
    expected["policyAuto"] = true;
    expected["approvalPolicy"] = c.label;
    expected["decision"] = c.decision;
    // Only the limit that was set is written: compute({nullopt, 5}) gives a cap holding
    // maxRollouts 5 and no key for the other limit.
    if (c.decision == "approve-with-cap") expected["cap"] = {{"maxRollouts", 5}};
    EXPECT_EQ(event.payload, expected);
    EXPECT_TRUE(broker->find_grant(id));
  }
  EXPECT_TRUE(events_of("approval.requested").empty());  // nobody was asked
}

TEST_F(HostAuthorization, RefusalsWithoutAQuestion) {
  set_policy("never");
  // compute() sets neither limit. It is refused even under "never", which grants a capped request
  // without asking.
  EXPECT_EQ(error_message([&] { broker->authorize_host(page, compute(), std::string("s1")); }),
            "paid_compute approval requires a non-zero cap");
  set_policy("untrusted");
  // Asking needs a session to ask in. The sidecar cases above get by without one through the
  // operator rule; a plugin change, and compute with both limits set below, do not.
  EXPECT_EQ(error_message([&] { broker->authorize_host(page, plugin(true), std::nullopt); }),
            "this mutation requires an agent session for approval");
  set_policy("on-request");
  EXPECT_EQ(error_message([&] { broker->authorize_host(page, compute({1, 1}), std::nullopt); }),
            "this mutation requires an agent session for approval");
  // A refused call leaves no trace in the journal, not even a request.
  EXPECT_TRUE(approval_events().empty());
}

TEST_F(HostAuthorization, TheUserAnswersTheWaitingCaller) {
  set_policy("untrusted");
  struct Case {
    std::string decision;
    std::string outcome;  // "id": the approval's id
  } cases[] = {{"once", "id"}, {"reject", "error: approval rejected"}, {"always-this-session", "id"}};
  std::size_t n = 0;
  // "always-this-session" has to be the last case. Once it is remembered, the same action is
  // granted without a request, and wait_for_request would have nothing to find.
  for (const Case& c : cases) {
    auto call = authorize_later(broker, sidecar("restart"), "s1");
    // The index picks this case's request, 0 then 1 then 2, because earlier requests stay in the
    // journal. Waiting here also makes sure the approval exists before it is decided.
    std::string id = wait_for_request(n++);
    const storage::AppEvent requested = events_of("approval.requested").back();
    EXPECT_EQ(requested.session_id, "s1");
    EXPECT_TRUE(id.starts_with("approval-") && !id.starts_with("approval-auto-"));
    ASSERT_TRUE(decide("s1", id, c.decision).ok);
    EXPECT_EQ(outcome(call), c.outcome == "id" ? id : c.outcome) << c.decision;
  }
  // The last answer is remembered: the same action in that session is granted at once, under
  // every policy.
  std::string id = broker->authorize_host(page, sidecar("restart"), std::string("s1"));
  // The policy is still "untrusted", so this grant can only come from the remembered answer, and
  // its label says so.
  EXPECT_EQ(events_of("approval.granted").back().payload["approvalPolicy"], "remembered-session");
  EXPECT_TRUE(id.starts_with("approval-auto-"));
}

TEST_F(HostAuthorization, AWaitEndsWhenTheApprovalExpiresOrItsLimitPasses) {
  set_policy("untrusted");
  auto call = authorize_later(broker, shell(false), "s1");
  std::string id = wait_for_request();
  EXPECT_EQ(broker->expire_session(page, "s1", "origin_turn_ended"), 1u);
  // The reason given to expire_session reaches the waiting caller as the end of its error message.
  EXPECT_EQ(outcome(call), "error: approval expired: origin_turn_ended");

  // The second broker writes to the same journal, so its request and its expiry are at index 1,
  // after those of the first wait.
  auto bounded = make_broker(ApprovalBroker::Options{.host_wait_limit = std::chrono::milliseconds(50)});
  auto timed = authorize_later(bounded, compute({1, std::nullopt}), "s1");
  EXPECT_EQ(outcome(timed), "error: approval expired: approval_timed_out");
  std::vector<storage::AppEvent> requested = events_of("approval.requested");
  ASSERT_EQ(requested.size(), 2u);
  const std::string timed_id = requested[1].payload["approvalId"].get<std::string>();
  EXPECT_FALSE(bounded->is_pending(timed_id));
  std::vector<storage::AppEvent> expired = events_of("approval.expired");
  ASSERT_EQ(expired.size(), 2u);
  EXPECT_EQ(expired[1].payload, json({{"approvalId", timed_id}, {"kind", "paid_compute"}, {"decision", "expired"},
                                     {"reason", "approval_timed_out"}, {"resolverDecision", "expired"}}));
  // A wait that ran out leaves the approval neither pending nor granted, so a late lookup by id
  // finds nothing to use.
  EXPECT_FALSE(bounded->find_grant(timed_id));
}

TEST_F(HostAuthorization, AnExpiryThatFailsToJournalLeavesTheOtherWaiterClosed) {
  set_policy("untrusted");
  auto first = authorize_later(broker, sidecar("restart"), "s1");
  // Both requests must be journaled before the journal is broken; otherwise a call could fail on
  // its own request and never become a waiter.
  wait_for_request(0);
  auto second = authorize_later(broker, sidecar("restart"), "s1");
  wait_for_request(1);
  break_journal();
  EXPECT_NE(error_message([&] { broker->expire_session(page, "s1", "origin_turn_ended"); }), test::kNoError);
  // One was told before its event failed; the other was dropped unanswered.
  std::multiset<std::string> outcomes = {outcome(first), outcome(second)};
  EXPECT_EQ(outcomes, (std::multiset<std::string>{"error: approval expired: origin_turn_ended",
                                                  "error: approval waiter closed"}));
}

}  // namespace
}  // namespace orvex::approvals
