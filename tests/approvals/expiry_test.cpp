// Closing, after a restart, what the previous run left open in the journal.
#include <gtest/gtest.h>

#include <map>

#include "broker_fixture.h"
#include "kinds.h"
#include "session/session_service.h"

namespace orvex::approvals {
namespace {

using namespace test_kinds;
using nlohmann::json;
using storage::EventSource;
using test::error_message;

// Events are written straight to the journal, not through the broker. The broker therefore holds
// nothing pending for them, which is how a request left by an earlier run looks to it.
class RestartExpiry : public test_support::BrokerTest {
 protected:
  void journal_event(const std::optional<std::string>& session, EventSource source, const std::string& kind,
                     json payload) {
    storage::EventAppend append;
    append.session_id = session;
    append.source = source;
    append.kind = kind;
    append.payload = std::move(payload);
    storage::EventJournal(storage.database, session::ensure_placeholder_session).append(append);
  }
  // Passing null for the kind leaves the key out of the payload altogether, so a test can check
  // what the scan puts in its place.
  void requested(const std::string& id, const std::string& session, EventSource source = EventSource::Codex,
                 const char* kind = "shell_command") {
    json payload = {{"approvalId", id}};
    if (kind != nullptr) payload["kind"] = kind;
    journal_event(session, source, "approval.requested", payload);
  }
};

TEST_F(RestartExpiry, ExpiresOnlyWhatThePreviousRunLeftOpen) {
  requested("A", "s1");
  requested("B", "s1");
  requested("C", "s2", EventSource::Local, nullptr);  // no kind in its payload
  journal_event("s1", EventSource::Codex, "approval.granted", {{"approvalId", "B"}});
  requested("D", "s1");
  journal_event("s1", EventSource::Codex, "approval.expired", {{"approvalId", "D"}});
  journal_event(std::nullopt, EventSource::Codex, "approval.requested", {{"approvalId", "E"}});  // no session
  journal_event("s1", EventSource::Codex, "approval.requested", {{"approvalId", 5}});          // no text id
  // Opened by this run: its requester is alive.
  auto [resolver, answer] = HostDecisionResolver::pair();
  std::string live = broker->request(page, sidecar(), ApprovalOrigin{"s1", host_requester()}, resolver);

  // Of seven requests only A and C are closed. B was granted, D has already expired, E has no
  // session, the one with id 5 has no text id, and the live one is still pending in this broker.
  EXPECT_EQ(broker->expire_restored(page), 2u);
  std::vector<storage::AppEvent> expired = events_of("approval.expired");
  ASSERT_EQ(expired.size(), 3u);  // D's, then A's and C's
  std::map<std::string, storage::AppEvent> by_id;
  // Index 0 is D's expiry, which the test wrote itself. Keying the rest by id leaves the order of
  // A and C open.
  for (std::size_t i = 1; i < expired.size(); ++i) by_id[expired[i].payload["approvalId"].get<std::string>()] = expired[i];
  ASSERT_EQ(by_id.size(), 2u);
  EXPECT_EQ(by_id.at("A").session_id, "s1");
  // The closing event takes its session and source from the request it closes: s1 and Codex here,
  // s2 and Local for C.
  EXPECT_EQ(by_id.at("A").source, EventSource::Codex);
  EXPECT_EQ(by_id.at("A").payload, json({{"approvalId", "A"}, {"kind", "shell_command"}, {"decision", "expired"},
                                        {"reason", "origin_unavailable_after_restart"}}));
  EXPECT_EQ(by_id.at("C").session_id, "s2");
  EXPECT_EQ(by_id.at("C").source, EventSource::Local);
  // C's request named no kind, so its expiry falls back to "permission".
  EXPECT_EQ(by_id.at("C").payload["kind"], "permission");

  EXPECT_TRUE(broker->is_pending(live));
  EXPECT_EQ(answer.try_recv().status(), RecvStatus::empty);  // no resolver is called by the scan
  // Once per run.
  requested("F", "s1");
  // F is as open in the journal as A was, but a scan that has succeeded is not repeated by the
  // same broker, so F stays as it is.
  EXPECT_EQ(broker->expire_restored(page), 0u);
}

TEST_F(RestartExpiry, ReadsTheJournalPageByPage) {
  // The first page holds A's request and 1999 unrelated closings; A's grant and B's request
  // follow on the second page.
  requested("A", "s1");
  std::vector<storage::EventAppend> filler;
  // A's request and these 1999 events fill the first page of 2000. A scan that closed requests at
  // the end of each page would expire A before reading its grant.
  for (int i = 0; i < 1999; ++i) {
    storage::EventAppend append;
    append.session_id = "s1";
    append.source = EventSource::Codex;
    append.kind = "approval.rejected";
    append.payload = {{"approvalId", "other-" + std::to_string(i)}};
    filler.push_back(append);
  }
  storage::EventJournal(storage.database, session::ensure_placeholder_session).append_batch(filler);
  journal_event("s1", EventSource::Codex, "approval.granted", {{"approvalId", "A"}});
  requested("B", "s1");

  // The count alone proves little: a scan that stopped after the first page would also return 1,
  // by closing A and missing B. The id checked below tells the two apart.
  EXPECT_EQ(broker->expire_restored(page), 1u);
  std::vector<storage::AppEvent> expired = events_of("approval.expired");
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0].payload["approvalId"], "B");
}

TEST_F(RestartExpiry, AFailedScanIsTriedAgainAndClosesOnlyWhatIsStillOpen) {
  requested("A", "s1");
  requested("B", "s1");
  // The journal takes one expiry, then refuses the next.
  storage.database.with_conn([](storage::Connection& conn) {
    // The trigger counts the expiries already stored. The first insert sees 0 and passes; the
    // second sees 1 and is aborted.
    conn.execute_batch(
        "CREATE TRIGGER one_expiry BEFORE INSERT ON events WHEN NEW.kind = 'approval.expired' AND "
        "(SELECT COUNT(*) FROM events WHERE kind = 'approval.expired') >= 1 "
        "BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
  });
  EXPECT_NE(error_message([&] { broker->expire_restored(page); }), test::kNoError);
  // The first expiry stays in the journal although the scan as a whole failed.
  ASSERT_EQ(events_of("approval.expired").size(), 1u);

  storage.database.with_conn([](storage::Connection& conn) { conn.execute_batch("DROP TRIGGER one_expiry;"); });
  // A failed scan does not use up the one scan per run. The retry reads the journal again, finds
  // the expiry already written, and closes one request, not two.
  EXPECT_EQ(broker->expire_restored(page), 1u);
  std::vector<storage::AppEvent> expired = events_of("approval.expired");
  ASSERT_EQ(expired.size(), 2u);
  // Either A or B may be closed first, so the test only requires that no request is closed twice.
  EXPECT_NE(expired[0].payload["approvalId"], expired[1].payload["approvalId"]);
  EXPECT_EQ(broker->expire_restored(page), 0u);
}

TEST_F(RestartExpiry, ABrokerWithoutAJournalHasNothingToRestore) {
  // The request is in the fixture's journal, but the default-constructed broker has no journal to
  // read and returns 0 without an error.
  requested("A", "s1");
  ApprovalBroker detached;
  EXPECT_EQ(detached.expire_restored(page), 0u);
}

}  // namespace
}  // namespace orvex::approvals
