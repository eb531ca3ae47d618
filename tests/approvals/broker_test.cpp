// Requests, the page's decisions through codex_approval_resolve, what reaches the requester,
// what is remembered and journaled, and the receipts of grants.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "broker_fixture.h"
#include "kinds.h"

namespace orvex::approvals {
namespace {

using namespace test_kinds;
using nlohmann::json;
using test::error_message;

// A requester that fails to deliver the first `failures` decisions.
class FlakyResolver final : public ApprovalResolver {
 public:
  explicit FlakyResolver(int failures) : failures_(failures) {}
  std::optional<std::string> resolve(const ApprovalDecision& decision) override {
    // The counter is tested before it is lowered: with 1, the first call sees 1 and throws, the
    // second sees 0 and delivers. A throwing call records nothing in delivered.
    if (failures_-- > 0) throw Error("agent pipe closed");
    delivered.push_back(decision);
    // Differs from the decision's own text on purpose of the checks: a journal entry with "accept"
    // as resolverDecision must have taken it from this return value.
    return "accept";
  }
  // Having no answer here is what leaves resolverDecision out of the expired event checked further
  // down.
  std::optional<std::string> expire(const std::string&) override { return std::nullopt; }
  std::vector<ApprovalDecision> delivered;

 private:
  int failures_;
};

// A requester whose delivery blocks until released, to hold a decision in flight.
class SlowResolver final : public ApprovalResolver {
 public:
  std::optional<std::string> resolve(const ApprovalDecision&) override {
    std::unique_lock lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    // Waiting gives up the mutex, so wait_entered() and release() can take it meanwhile. The
    // predicate covers a release that comes first and any spurious wakeup.
    changed_.wait(lock, [&] { return released_; });
    return "accept";
  }
  std::optional<std::string> expire(const std::string&) override {
    // Counts calls so that a test can show the expiry never reached this requester.
    ++expiries;
    return "expired";
  }
  void wait_entered() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return entered_; });
  }
  void release() {
    // The flag changes under the mutex, so a waiter cannot test it, miss the change and then sleep
    // through the notification.
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // Atomic because expire() may run on another thread and raises it without taking the mutex.
  std::atomic<int> expiries{0};

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
};

class Broker : public test_support::BrokerTest {
 protected:
  // A host-side request in session `session`, with the receiver of its answer.
  std::pair<std::string, Oneshot<HostAnswer>::Receiver> host_request(const ApprovalKind& kind,
                                                                     const std::string& session = "s1") {
    // The two ends belong together: the resolver goes to the broker, and what it is told arrives
    // at the receiver handed back to the test. Each request needs its own pair.
    auto [resolver, answer] = HostDecisionResolver::pair();
    std::string id = broker->request(page, kind, ApprovalOrigin{session, host_requester()}, resolver);
    return {id, std::move(answer)};
  }
};

TEST_F(Broker, RequestJournalsTheSafePayloadAndThePageDecisionReachesTheRequester) {
  auto [id, answer] = host_request(shell(true));
  EXPECT_TRUE(id.starts_with("approval-"));
  // The id is the prefix followed by 32 characters.
  EXPECT_EQ(id.size(), std::string("approval-").size() + 32);
  EXPECT_TRUE(broker->is_pending(id));

  std::vector<storage::AppEvent> requested = events_of("approval.requested");
  ASSERT_EQ(requested.size(), 1u);
  EXPECT_EQ(requested[0].session_id, "s1");
  EXPECT_EQ(requested[0].source, storage::EventSource::Codex);
  // The journaled payload must equal safe_payload for the same id, with nothing added by the
  // broker.
  EXPECT_EQ(requested[0].payload, ApprovalKind(shell(true)).safe_payload(id));

  test::PageAnswer answer_sent = decide("s1", id, "always");
  ASSERT_TRUE(answer_sent.ok) << answer_sent.body;
  EXPECT_EQ(answer_sent.body, "null");

  // try_recv does not wait, so the answer has to be there by the time the page command has
  // returned.
  Recv<HostAnswer> received = answer.try_recv();
  ASSERT_TRUE(received);
  // A HostAnswer holds either a decision or a reason string. The page's "always" arrives as the
  // session scope, already parsed.
  EXPECT_EQ(std::get<ApprovalDecision>(*received), ApprovalDecision::approve(ApprovalScope::session));
  EXPECT_FALSE(broker->is_pending(id));

  std::vector<storage::AppEvent> granted = events_of("approval.granted");
  ASSERT_EQ(granted.size(), 1u);
  EXPECT_EQ(granted[0].session_id, "s1");
  // Keys in ascending order, as every payload is written.
  EXPECT_EQ(orvex::json::dump_compact(granted[0].payload),
            R"({"appServerDecision":"always-this-session","approvalId":")" + id +
                R"(","decision":"always-this-session","kind":"shell_command","resolverDecision":"always-this-session"})");
}

TEST_F(Broker, RefusedDecisionsLeaveTheApprovalPendingAndWriteNothing) {
  // Built with false so that a remembered scope is refused by the kind's own check.
  auto [id, answer] = host_request(shell(false));

  // Each row is stopped for a different reason: a session that does not own the request, a scope
  // this request does not offer, and a text that does not parse.
  struct Case {
    std::string session, decision, message;
  } cases[] = {
      {"s2", "once", "approval does not belong to session s2"},
      {"s1", "always-this-session", "this request does not offer a remembered approval; approve once or reject"},
      {"s1", "Always", "unsupported approval decision: Always"},
  };
  for (const Case& c : cases) {
    test::PageAnswer refused = decide(c.session, id, c.decision);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.code(), "internal");
    EXPECT_EQ(refused.message(), c.message);
    // The rows share one id, so each depends on the row before it having left the approval
    // pending.
    EXPECT_TRUE(broker->is_pending(id));
  }
  // None of the refusals may have sent the requester anything.
  EXPECT_EQ(answer.try_recv().status(), RecvStatus::empty);

  ASSERT_TRUE(decide("s1", id, "reject").ok);
  Recv<HostAnswer> received = answer.try_recv();
  ASSERT_TRUE(received);
  EXPECT_EQ(std::get<ApprovalDecision>(*received), ApprovalDecision::reject());
  std::vector<storage::AppEvent> rejected = events_of("approval.rejected");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].payload["resolverDecision"], "reject");
  EXPECT_EQ(rejected[0].payload["decision"], "reject");

  // A second decision finds nothing pending and writes nothing.
  test::PageAnswer again = decide("s1", id, "once");
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.code(), "internal");
  EXPECT_EQ(again.message(), "approval is no longer pending: " + id);
  // The two events are the request and its rejection. The three refusals and the late decision add
  // none.
  EXPECT_EQ(approval_events().size(), 2u);
}

// validate_decision refuses a bare "once" for paid compute, so the resolve path has to replace it
// with the cap the request carried. The receiver, the journal and the event text all show
// approve-with-cap as the result.
TEST_F(Broker, OnceOnPaidComputeApprovesTheRequestedCap) {
  auto [id, answer] = host_request(compute({2500000, std::nullopt}));
  test::PageAnswer refused = decide("s1", id, "always");
  EXPECT_EQ(refused.message(), "paid_compute approvals cannot be remembered");

  ASSERT_TRUE(decide("s1", id, "once").ok);
  Recv<HostAnswer> received = answer.try_recv();
  ASSERT_TRUE(received);
  EXPECT_EQ(std::get<ApprovalDecision>(*received), ApprovalDecision::approve_with_cap({2500000, std::nullopt}));
  std::vector<storage::AppEvent> granted = events_of("approval.granted");
  ASSERT_EQ(granted.size(), 1u);
  // The unset rollout limit is left out of the journaled cap and is not written as null.
  EXPECT_EQ(granted[0].payload["cap"], json({{"maxCostUsdMicros", 2500000}}));
  EXPECT_EQ(granted[0].payload["decision"], "approve-with-cap");
  EXPECT_FALSE(granted[0].payload.contains("appServerDecision"));

  // A request without a cap cannot be approved from the page at all.
  auto [uncapped, ignored] = host_request(compute());
  // With no cap in the request there is nothing for "once" to approve, so it is refused as a zero
  // cap would be. The request stays open.
  EXPECT_EQ(decide("s1", uncapped, "once").message(), "paid_compute approval requires a non-zero cap");
  EXPECT_TRUE(broker->is_pending(uncapped));
}

TEST_F(Broker, OnlyASessionApprovalOfASidecarActionIsRemembered) {
  auto [first, a1] = host_request(sidecar("start"));
  ASSERT_TRUE(decide("s1", first, "always-this-session").ok);
  // Memory is looked up by session and by the kind's remembered key. The next two checks change
  // one of these at a time, first the session and then the action, and find nothing.
  EXPECT_EQ(broker->session_decision("s1", sidecar("start")), ApprovalDecision::approve(ApprovalScope::session));
  EXPECT_EQ(broker->session_decision("s2", sidecar("start")), std::nullopt);
  EXPECT_EQ(broker->session_decision("s1", sidecar("stop")), std::nullopt);

  auto [second, a2] = host_request(sidecar("stop"));
  ASSERT_TRUE(decide("s1", second, "always-this-workspace").ok);
  // The workspace approval is granted and journaled, as the count of two below shows, but
  // session_decision does not return it.
  EXPECT_EQ(broker->session_decision("s1", sidecar("stop")), std::nullopt);
  EXPECT_EQ(events_of("approval.granted").size(), 2u);

  auto [third, a3] = host_request(plugin(true));
  ASSERT_TRUE(decide("s1", third, "always-this-session").ok);
  // The grant itself succeeds; a plugin change has no remembered key, so the next such request
  // finds no decision.
  EXPECT_EQ(broker->session_decision("s1", plugin(true)), std::nullopt);
}

// Delivery comes before the approval is closed and journaled. A resolver that throws therefore
// leaves the request pending with no granted event, and its message goes back to the page.
TEST_F(Broker, AFailedDeliveryKeepsTheApprovalForAnotherTry) {
  auto resolver = std::make_shared<FlakyResolver>(1);
  std::string id = broker->request(page, shell(false), ApprovalOrigin{"s1", "agent-1"}, resolver);

  test::PageAnswer failed = decide("s1", id, "once");
  EXPECT_EQ(failed.message(), "agent pipe closed");
  EXPECT_TRUE(broker->is_pending(id));
  EXPECT_TRUE(events_of("approval.granted").empty());

  ASSERT_TRUE(decide("s1", id, "once").ok);
  // One entry after two attempts: the failed one delivered nothing, and the retry delivered once.
  ASSERT_EQ(resolver->delivered.size(), 1u);
  // The journal records what the resolver returned, "accept", and not the page's "once".
  EXPECT_EQ(events_of("approval.granted").at(0).payload["resolverDecision"], "accept");
}

TEST_F(Broker, ARequestThatCannotBeJournaledIsWithdrawn) {
  // Must come before the request, since the failure wanted is the write of approval.requested
  // itself.
  break_journal();
  auto [resolver, answer] = HostDecisionResolver::pair();
  EXPECT_NE(error_message([&] { broker->request(page, shell(false), ApprovalOrigin{"s1", host_requester()}, resolver); })
                .find("journal"),
            std::string::npos);
  // The caller gets the exception and the requester is told as well. Without this answer, a host
  // waiting on the receiver would hear nothing about a request that no page can decide.
  Recv<HostAnswer> received = answer.try_recv();
  ASSERT_TRUE(received);
  EXPECT_EQ(std::get<std::string>(*received), "request_not_persisted");
  EXPECT_TRUE(approval_events().empty());
}

// Session s1 holds two origins, the host and an agent, and s2 holds one more request. Expiry by
// session must cross origins yet stop at the session.
TEST_F(Broker, ExpiringASessionClosesEveryOriginInItAndNothingElse) {
  auto [host_id, host_answer] = host_request(sidecar("start"));
  auto agent = std::make_shared<FlakyResolver>(0);
  std::string agent_id = broker->request(page, shell(false), ApprovalOrigin{"s1", "agent-7"}, agent);
  auto [other_id, other_answer] = host_request(sidecar("start"), "s2");

  // The return value is the number of approvals closed, here the host's and the agent's.
  EXPECT_EQ(broker->expire_session(page, "s1", "origin_turn_ended"), 2u);
  EXPECT_FALSE(broker->is_pending(host_id));
  EXPECT_FALSE(broker->is_pending(agent_id));
  EXPECT_TRUE(broker->is_pending(other_id));

  Recv<HostAnswer> received = host_answer.try_recv();
  ASSERT_TRUE(received);
  EXPECT_EQ(std::get<std::string>(*received), "origin_turn_ended");

  std::vector<storage::AppEvent> expired = events_of("approval.expired");
  ASSERT_EQ(expired.size(), 2u);
  // The events are told apart by id, so the test does not depend on the order in which the two
  // approvals expire.
  for (const storage::AppEvent& event : expired) {
    EXPECT_EQ(event.session_id, "s1");
    if (event.payload["approvalId"] == host_id) {
      // resolverDecision is present because the host's resolver answered the expiry. The agent's
      // event below lacks the key, since FlakyResolver::expire returns nothing.
      EXPECT_EQ(event.payload, json({{"approvalId", host_id}, {"kind", "sidecar_lifecycle"}, {"decision", "expired"},
                                     {"reason", "origin_turn_ended"}, {"resolverDecision", "expired"}}));
    } else {
      EXPECT_EQ(event.payload, json({{"approvalId", agent_id}, {"kind", "shell_command"}, {"decision", "expired"},
                                     {"reason", "origin_turn_ended"}}));
    }
  }
  EXPECT_EQ(decide("s1", host_id, "once").message(), "approval is no longer pending: " + host_id);
  // Expired approvals are gone, so a repeated call closes none and is harmless to make.
  EXPECT_EQ(broker->expire_session(page, "s1", "origin_turn_ended"), 0u);
}

TEST_F(Broker, ADecisionInFlightWinsOverAnExpiry) {
  auto resolver = std::make_shared<SlowResolver>();
  ApprovalOrigin origin{"s1", "agent-1"};
  std::string id = broker->request(page, shell(false), origin, resolver);

  // Runs on its own thread because the page command blocks inside the resolver until release().
  auto deciding = std::async(std::launch::async, [&] { return decide("s1", id, "once"); });
  // Makes sure the delivery has begun before the expiry starts. Otherwise the expiry could get
  // there first and close the request.
  resolver->wait_entered();
  auto expiring = std::async(std::launch::async, [&] { return broker->expire_origin(page, origin, "origin_interrupted"); });
  // The expiry waits for the delivery to finish, then skips the approval.
  EXPECT_EQ(expiring.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // Has to come before both get() calls: the decision waits for the release and the expiry waits
  // for the decision, so neither would finish.
  resolver->release();
  EXPECT_TRUE(deciding.get().ok);
  // By the time the expiry can go on, the approval is already granted, so it counts nothing and
  // leaves the resolver alone.
  EXPECT_EQ(expiring.get(), 0u);
  EXPECT_EQ(resolver->expiries, 0);
  EXPECT_TRUE(events_of("approval.expired").empty());
  EXPECT_EQ(events_of("approval.granted").size(), 1u);
}

// Two sources of grants are compared: a page approval and an automatic one that never was a
// pending request. A rejection serves as the counterexample.
TEST_F(Broker, GrantsAreReceiptsThatAStartUsesOnce) {
  auto [paid, a1] = host_request(compute({std::nullopt, 3}));
  ASSERT_TRUE(decide("s1", paid, "once").ok);
  auto [refused, a2] = host_request(compute({std::nullopt, 3}));
  ASSERT_TRUE(decide("s1", refused, "reject").ok);
  // Returns an id of its own, which works with find_grant and consume_grant just as a requested
  // approval's id does.
  std::string automatic = broker->record_auto(page, "policy-auto", "never", sidecar("start"),
                                              ApprovalDecision::approve(ApprovalScope::session));

  // Looking a grant up does not use it up, as the successful consume_grant for the same id below
  // shows.
  std::optional<ApprovalGrant> kept = broker->find_grant(paid);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->kind.name(), "paid_compute");
  EXPECT_EQ(kept->decision, ApprovalDecision::approve_with_cap({std::nullopt, 3}));
  EXPECT_FALSE(kept->automatic);
  EXPECT_TRUE(broker->find_grant(automatic)->automatic);

  // A kind that does not match returns false and leaves the grant in place, so the next line can
  // still use it.
  EXPECT_FALSE(broker->consume_grant(paid, "sidecar_lifecycle"));  // another kind
  EXPECT_TRUE(broker->consume_grant(paid, "paid_compute"));
  EXPECT_FALSE(broker->consume_grant(paid, "paid_compute"));  // used up
  // A rejection leaves no grant, and an unknown id gets the same false without an error.
  EXPECT_FALSE(broker->consume_grant(refused, "paid_compute"));
  EXPECT_FALSE(broker->consume_grant("approval-unknown", "paid_compute"));
  EXPECT_TRUE(broker->consume_grant(automatic, "sidecar_lifecycle"));
}

TEST_F(Broker, ABrokerWithoutARuntimeShowsItsEventsOnThePage) {
  auto detached = std::make_shared<ApprovalBroker>();
  // The fixture's harness already holds the journaling broker, so the detached one gets a harness
  // of its own. Both use the same app, which is where the events are read.
  test::CommandHarness page_commands{register_commands, app};
  page_commands.shared().put(detached);
  auto [resolver, answer] = HostDecisionResolver::pair();
  std::string id = detached->request(page, sidecar("start"), ApprovalOrigin{"s1", host_requester()}, resolver);
  nlohmann::json request = {{"sessionId", "s1"}, {"approvalId", id}, {"decision", "once"}};
  ASSERT_TRUE(page_commands.call("codex_approval_resolve", json{{"request", request}}.dump()).ok);

  std::vector<std::pair<std::string, std::string>> events = app->events();
  // Only the grant is expected on app; the request was made with page, a separate object.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "runtime:event");
  json shown = json::parse(events[0].second);
  EXPECT_EQ(shown["payload"]["kind"], "approval.granted");
  // With no journal to number it, the event carries sequence 0. The last check confirms that the
  // fixture's database received nothing.
  EXPECT_EQ(shown["payload"]["sequence"], 0);
  EXPECT_TRUE(approval_events().empty());
}

}  // namespace
}  // namespace orvex::approvals
