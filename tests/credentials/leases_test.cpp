/*
 * Exercises the lease table and the receipt store directly, with no HTTP in between. The fixture's
 * BrokerState shares one ReceiptStore with the test, so receipts filed through the test's pointer
 * are the ones that revoke drops. A token from lease is resolved by lookup, while turns and
 * receipts are keyed by session id and so outlive a replaced token. The ReceiptStore tests at the
 * end cover draining by turn, both directly and through TurnReceiptCosts.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "credentials/broker.h"
#include "credentials/receipts.h"

namespace orvex::credentials {
namespace {

SettledReceipt receipt(std::string id, std::string session, std::optional<std::string> turn) {
  SettledReceipt r;
  r.receipt_id = std::move(id);
  r.session_id = std::move(session);
  r.turn_id = std::move(turn);
  return r;
}

std::vector<std::string> ids(const std::vector<SettledReceipt>& receipts) {
  std::vector<std::string> out;
  for (const SettledReceipt& r : receipts) out.push_back(r.receipt_id);
  return out;
}

struct Leases : ::testing::Test {
  // Must stay above state: members are initialised in declaration order, and state takes this
  // pointer.
  std::shared_ptr<ReceiptStore> receipts = std::make_shared<ReceiptStore>();
  BrokerState state{receipts, 53000};
};

TEST_F(Leases, TokensAreLongRandomAndBoundToTheirSession) {
  LeaseGrant first = state.lease("s1", "https://provider.test///", "sk-real");
  LeaseGrant second = state.lease("s2", "https://provider.test", "sk-other");

  EXPECT_EQ(first.base_url, "http://127.0.0.1:53000");
  // 68 characters are the 4 of the prefix plus 64 lowercase hex digits; the check two lines down
  // starts at offset 4 for that reason.
  ASSERT_EQ(first.token.size(), 68u);
  EXPECT_TRUE(first.token.starts_with("odl_"));
  EXPECT_EQ(first.token.find_first_not_of("0123456789abcdef", 4), std::string::npos) << first.token;
  EXPECT_NE(first.token, second.token);

  std::shared_ptr<const Lease> lease = state.lookup(first.token);
  ASSERT_TRUE(lease);
  // The three trailing slashes of the leased URL are gone, so a request target starting with a
  // slash can be appended as it is.
  EXPECT_EQ(lease->upstream_origin, "https://provider.test");
  EXPECT_EQ(lease->upstream_key, "sk-real");
  EXPECT_EQ(lease->session_id, "s1");
  EXPECT_EQ(state.lookup(second.token)->session_id, "s2");

  // Only the whole token, exactly as issued, opens the lease.
  std::string upper = first.token;
  // Position 10 may hold a digit, which toupper leaves alone. The changed copy then still equals
  // the token, hence the comparison before the last lookup.
  upper[10] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[10])));
  for (const std::string& wrong : {first.token.substr(0, 67), first.token + "0", std::string("odl_"), std::string()}) {
    EXPECT_FALSE(state.lookup(wrong)) << wrong;
  }
  if (upper != first.token) {
    EXPECT_FALSE(state.lookup(upper));
  }
}

TEST_F(Leases, ReleasingReplacesTheTokenAndKeepsTurnAndReceipts) {
  state.begin_turn("s1", "turn-0");  // bound before any lease, used once there is one
  LeaseGrant old_grant = state.lease("s1", "https://a.test", "k1");
  receipts->file(receipt("r1", "s1", "turn-0"));

  LeaseGrant new_grant = state.lease("s1", "https://b.test", "k2");

  EXPECT_NE(old_grant.token, new_grant.token);
  EXPECT_FALSE(state.lookup(old_grant.token));
  ASSERT_TRUE(state.lookup(new_grant.token));
  EXPECT_EQ(state.lookup(new_grant.token)->upstream_origin, "https://b.test");
  EXPECT_EQ(state.current_turn("s1"), "turn-0");
  EXPECT_EQ(receipts->receipts_of("s1").size(), 1u);
}

TEST_F(Leases, RevokeEndsLeaseTurnAndReceiptsAndSaysWhatWasDropped) {
  LeaseGrant grant = state.lease("S1", "https://a.test", "k");
  state.begin_turn("S1", "t1");
  receipts->file(receipt("r1", "S1", "t1"));
  receipts->file(receipt("r2", "S1", std::nullopt));
  LeaseGrant other = state.lease("S2", "https://a.test", "k");

  ::testing::internal::CaptureStderr();
  state.revoke("S1");
  // A session that was never leased must add nothing to stderr, because the captured text is
  // compared as a whole below.
  state.revoke("never-leased");
  std::string said = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(said, "orvex-desktop: dropped 2 settled receipt(s) undrained at close of session S1\n");
  EXPECT_FALSE(state.lookup(grant.token));
  EXPECT_FALSE(state.current_turn("S1"));
  EXPECT_TRUE(receipts->receipts_of("S1").empty());
  EXPECT_TRUE(state.lookup(other.token)) << "another session's lease stays";

  // A revoked session can be leased again.
  EXPECT_TRUE(state.lookup(state.lease("S1", "https://a.test", "k").token));
}

TEST(ReceiptStore, DrainTakesOneTurnInOrderAndLeavesTheRest) {
  ReceiptStore store;
  EXPECT_TRUE(store.drain_for_turn("unknown", "A").empty());

  store.file(receipt("a1", "s", "A"));
  store.file(receipt("b1", "s", "B"));
  store.file(receipt("a2", "s", "A"));
  store.file(receipt("none", "s", std::nullopt));
  // The rejected receipt names turn B, so if it were stored, the later drain of B would return a1
  // beside b1.
  EXPECT_FALSE(store.file(receipt("a1", "s", "B"))) << "the first receipt for a response id wins";

  EXPECT_EQ(ids(store.drain_for_turn("s", "A")), (std::vector<std::string>{"a1", "a2"}));
  EXPECT_TRUE(store.drain_for_turn("s", "A").empty()) << "a turn drains once";
  EXPECT_EQ(ids(store.receipts_of("s")), (std::vector<std::string>{"b1", "none"}));
  EXPECT_EQ(ids(store.drain_for_turn("s", "B")), (std::vector<std::string>{"b1"}));
  // Both turns are drained by now. What remains is the receipt without a turn, which draining by
  // turn does not reach but discarding the session does.
  EXPECT_EQ(store.discard_session("s"), 1u);
}

TEST(ReceiptStore, TurnTelemetryDrainsTheCostsOfItsTurn) {
  auto store = std::make_shared<ReceiptStore>();
  SettledReceipt priced = receipt("a", "s", "req-1");
  priced.cost_usd = 0.25;
  store->file(priced);
  store->file(receipt("b", "s", "req-1"));
  store->file(receipt("c", "s", "req-2"));
  TurnReceiptCosts costs(store);
  // A receipt without a cost still yields an entry, so the result has one element per receipt of
  // the turn, in filing order.
  EXPECT_EQ(costs.drain_for_turn("s", "req-1"), (std::vector<std::optional<double>>{0.25, std::nullopt}));
  EXPECT_TRUE(costs.drain_for_turn("s", "req-1").empty());
  EXPECT_EQ(ids(store->receipts_of("s")), (std::vector<std::string>{"c"}));
}

}  // namespace
}  // namespace orvex::credentials
