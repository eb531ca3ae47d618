// Appending to the journal: numbering per session, repeated deliveries, the session area's
// placeholder for a session without a row, failures that leave nothing behind, concurrent
// writers, an append announced before its commit and batches committed without a sync.
#include "storage/journal.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/ids.h"
#include "core/text.h"
#include "session/session_service.h"
#include "storage/storage.h"
#include "support/temp_dir.h"

namespace orvex::storage {
namespace {

// The payload defaults to an empty object, and without a session the event belongs to none.
EventAppend event(std::string kind, std::optional<std::string> session = std::nullopt,
                  nlohmann::json payload = nlohmann::json::object()) {
  EventAppend a;
  a.kind = std::move(kind);
  a.session_id = std::move(session);
  a.payload = std::move(payload);
  return a;
}

class JournalTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  Storage storage = Storage::open(tmp / "data");
  EventJournal journal{storage.database, session::ensure_placeholder_session};
  // A connection apart from the journal's own, so the checks see committed rows and not the state
  // of a running append. It comes after storage, whose opening creates the file.
  Connection conn = connect(storage.database.path());

  // The argument goes straight behind FROM, so callers may add a WHERE clause to the table name.
  std::int64_t count(const std::string& table) { return conn.query_value<std::int64_t>("SELECT COUNT(*) FROM " + table); }
  // The cursor is the last number given out in the session, so it also shows whether a failed or
  // repeated append used one up. The session must have a row.
  std::int64_t cursor(const std::string& session) {
    return conn.query_value<std::int64_t>("SELECT latest_cursor FROM sessions WHERE id = ?1", session);
  }
};

TEST_F(JournalTest, FirstEventOfAnUnknownSessionCreatesItAndNumbersFromOne) {
  EventAppend first = event("run.started", "s1");
  // A fixed time, so that the placeholder's updated_at can be traced back to the event.
  first.created_at = "2026-01-02T03:04:05+00:00";
  AppEvent e1 = journal.append(first);
  EXPECT_EQ(e1.session_sequence, 1);
  EXPECT_EQ(e1.created_at, "2026-01-02T03:04:05+00:00");

  // The last column folds two checks into one truth value: neither a project nor an active run is
  // set.
  Statement row = conn.prepare(
      "SELECT title, kind, target_json, runtime_target_kind, status, latest_cursor, metadata_json, updated_at, "
      "project_id IS NULL AND active_run_id IS NULL FROM sessions WHERE id = 's1'");
  // The columns can be read only while the statement stands on a row, so the test stops here if
  // there is none.
  ASSERT_TRUE(row.step());
  EXPECT_EQ(row.column<std::string>(0), "Session s1");
  EXPECT_EQ(row.column<std::string>(1), "codex");
  // Compared as text, so the order of the keys and the spacing count as well.
  EXPECT_EQ(row.column<std::string>(2), R"({"adapter":null,"kind":"local","model":"devure-xs-2.1"})");
  EXPECT_EQ(row.column<std::string>(3), "local");
  EXPECT_EQ(row.column<std::string>(4), "created");
  EXPECT_EQ(row.column<std::int64_t>(5), 1);
  EXPECT_EQ(row.column<std::string>(6), "{}");
  EXPECT_EQ(row.column<std::string>(7), "2026-01-02T03:04:05+00:00");  // the event's time
  EXPECT_TRUE(row.column<bool>(8));

  EXPECT_EQ(journal.append(event("run.output", "s1")).session_sequence, 2);
  EXPECT_EQ(count("events WHERE kind = 'session.created'"), 0);  // no event announces the session
}

TEST_F(JournalTest, WithoutAPlaceholderOnlySessionsWithARowAreNumbered) {
  EventJournal bare{storage.database};
  try {
    bare.append(event("k", "s1"));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "session `s1` has no row");
  }
  // The refused append leaves neither the event nor a session row behind.
  EXPECT_EQ(count("events"), 0);
  EXPECT_EQ(count("sessions"), 0);

  journal.append(event("k", "s1"));
  // The other journal created the row and took number 1. This one carries on with 2, because the
  // numbering is kept in the database and not in the journal object.
  EXPECT_EQ(bare.append(event("k", "s1")).session_sequence, 2);
}

TEST_F(JournalTest, EventsOfOneTransactionGetConsecutiveNumbersAndTheLaterTime) {
  EventAppend a = event("a", "s"), b = event("b", "s");
  a.created_at = "2026-01-01T00:00:00+00:00";
  b.created_at = "2026-01-01T00:00:01+00:00";
  auto events = journal.append_batch({a, b});
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].session_sequence, 1);
  EXPECT_EQ(events[1].session_sequence, 2);
  EXPECT_EQ(events[1].sequence, events[0].sequence + 1);
  // The session has the time of b, the later of the two events.
  EXPECT_EQ(conn.query_value<std::string>("SELECT updated_at FROM sessions WHERE id = 's'"), *b.created_at);
  // An empty batch is allowed and gives an empty result.
  EXPECT_TRUE(journal.append_batch({}).empty());
}

TEST_F(JournalTest, GeneratedIdsAndTimesHaveTheirForms) {
  AppEvent e = journal.append(event("k"));
  // The length is 4 characters for "evt_" and 36 for the UUID.
  ASSERT_EQ(e.event_id.size(), 40u);
  EXPECT_EQ(e.event_id.substr(0, 4), "evt_");
  EXPECT_TRUE(is_uuid(e.event_id.substr(4)));
  EXPECT_EQ(e.event_id, ascii_lower(e.event_id));
  EXPECT_TRUE(e.created_at.ends_with("+00:00")) << e.created_at;
  // Read back from the table, the row equals the returned event, with the generated id and time
  // included.
  EXPECT_EQ(load_event(conn, e.sequence), e);
}

TEST_F(JournalTest, WithoutSessionNothingIsNumberedOrDeduplicated) {
  EventAppend a = event("k");
  // The same remote number goes in twice. Within a session the second append would count as a
  // repeat; here both are stored.
  a.remote_sequence = 7;
  AppEvent first = journal.append(a);
  AppEvent second = journal.append(a);
  EXPECT_NE(first.sequence, second.sequence);
  EXPECT_FALSE(first.session_sequence);
  EXPECT_EQ(second.remote_sequence, 7);
  EXPECT_EQ(count("sessions"), 0);
}

TEST_F(JournalTest, RepeatedRemoteDeliveryReturnsTheFirstStoredEvent) {
  EventAppend a = event("remote.item", "s", {{"n", 1}});
  // Session, source and remote number together mark a delivery as a repeat; the steps below change
  // the other fields first and then the source.
  a.source = EventSource::Remote;
  a.remote_sequence = 42;
  AppEvent first = journal.append(a);

  EventAppend again = a;
  again.kind = "another.kind";  // the kind plays no part in the check
  again.payload = {{"n", 2}};
  AppEvent repeated = journal.append(again);
  // The caller gets the stored event back, so the new kind and payload are dropped.
  EXPECT_EQ(repeated, first);
  EXPECT_EQ(count("events"), 1);
  EXPECT_EQ(cursor("s"), 1);  // no session number was used

  EventAppend other_source = a;
  // The same session and the remote number 42 again, but from another source, so this is a new
  // event and takes session number 2.
  other_source.source = EventSource::Vantel;
  AppEvent other = journal.append(other_source);
  EXPECT_NE(other.sequence, first.sequence);
  EXPECT_EQ(other.session_sequence, 2);

  // A repeat inside one batch finds the batch's own earlier row.
  EventAppend b = event("x", "s2");
  b.remote_sequence = 1;
  auto batch = journal.append_batch({b, b});
  // Both entries get an answer, so the result still lines up with the input although one row was
  // written.
  EXPECT_EQ(batch[0], batch[1]);
  EXPECT_EQ(cursor("s2"), 1);
}

TEST_F(JournalTest, FailedInsertsCarryTheirMessageAndABatchLeavesNothing) {
  EventAppend dup = event("k", "s");
  // With the id fixed, appending the same event again breaks the uniqueness of the ids.
  dup.event_id = "evt_fixed";
  journal.append(dup);
  EventAppend ghost_run = event("k", "s");
  // The run has no row, so this insert fails on the foreign key instead.
  ghost_run.run_id = "no-such-run";
  for (const EventAppend& bad : {dup, ghost_run}) {
    try {
      journal.append(bad);
      FAIL();
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "insert journal event");
      EXPECT_TRUE(error_is<SqliteError>(e));
    }
  }
  // Both failed appends would have been number 2; the rollback takes the cursor back along with
  // the event.
  EXPECT_EQ(cursor("s"), 1);

  // The first event goes in before the duplicate fails, so the batch has something to undo.
  EXPECT_THROW(journal.append_batch({event("ok", "s"), dup, event("never", "s")}), Error);
  // Here the undo also has to cover the placeholder row made for the new session.
  EXPECT_THROW(journal.append_batch({event("ok", "fresh"), dup}), Error);
  EXPECT_EQ(count("events"), 1);
  EXPECT_EQ(cursor("s"), 1);
  EXPECT_EQ(count("sessions WHERE id = 'fresh'"), 0);
}

TEST_F(JournalTest, ConcurrentWritersNumberASessionWithoutGaps) {
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&] {
      // The threads share one journal object and one session, so two appends that read the same
      // cursor would get the same number.
      for (int i = 0; i < kEach; ++i) journal.append(event("tick", "shared"));
    });
  }
  for (auto& w : writers) w.join();
  std::set<std::int64_t> numbers;
  std::int64_t last_sequence = 0;
  // The limit lies above the 100 events written (4 threads with 25 each), so one page holds them
  // all.
  for (const AppEvent& e : journal.session_events_after("shared", 0, 1000)) {
    numbers.insert(*e.session_sequence);
    EXPECT_GT(e.sequence, last_sequence);  // session order follows commit order
    last_sequence = e.sequence;
  }
  // A hundred different numbers with 1 as the smallest and 100 as the largest leave no room for a
  // gap or a duplicate. The ASSERT also keeps an empty set from being dereferenced below.
  ASSERT_EQ(numbers.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(*numbers.begin(), 1);
  EXPECT_EQ(*numbers.rbegin(), kThreads * kEach);
  EXPECT_EQ(cursor("shared"), kThreads * kEach);
}

TEST_F(JournalTest, AnAnnouncedAppendIsNumberedAheadOfEveryWriteStartedAfterTheAnnouncement) {
  std::optional<AppEvent> seen;
  // Declared outside the callback so that the thread can outlive it. Joining inside would deadlock
  // until the timeout: the thread waits for the write lock that the announcing transaction still
  // holds.
  std::jthread later;
  std::int64_t visible_at_announcement = -1;
  const AppEvent announced = journal.append_announced(event("message.created", "s"), [&](const AppEvent& row) {
    seen = row;
    visible_at_announcement = count("events");  // another connection: not committed yet
    later = std::jthread([&] { journal.append(event("turn/started", "s")); });
  });
  // By now append_announced has returned and its transaction is over, so the second writer can get
  // the lock.
  later.join();

  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->sequence, announced.sequence);
  // The row had its number when it was announced, yet no other connection could see it; -1 would
  // mean that the callback did not run.
  EXPECT_EQ(visible_at_announcement, 0);
  const std::vector<AppEvent> events = journal.session_events_after("s", 0, 10);
  ASSERT_EQ(events.size(), 2u);
  // The thread started its write before the first commit, and still comes second with number 2.
  EXPECT_EQ(events[0].kind, "message.created");
  EXPECT_EQ(events[0].session_sequence, 1);
  EXPECT_EQ(events[1].kind, "turn/started");
  EXPECT_EQ(events[1].session_sequence, 2);
}

TEST_F(JournalTest, ABatchCommittedWithoutItsOwnSyncIsThereForEveryReader) {
  const std::vector<AppEvent> batch =
      journal.append_batch({event("item/agentMessage/delta", "s"), event("item/agentMessage/delta", "s")},
                           Durability::synced_with_next);
  ASSERT_EQ(batch.size(), 2u);
  // An ordinary append after the unsynced batch carries on with its numbers, so the session ends
  // at 3.
  journal.append(event("turn/completed", "s"));
  EXPECT_EQ(count("events WHERE session_id = 's'"), 3);
  EXPECT_EQ(cursor("s"), 3);
  // The setting stays with the batch's own connection.
  EXPECT_EQ(connect(storage.database.path()).query_value<std::int64_t>("PRAGMA synchronous"), 2);
}

}  // namespace
}  // namespace orvex::storage
