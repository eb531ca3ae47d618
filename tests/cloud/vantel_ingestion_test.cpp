// Applying a research-agent runtime's output to the local store: attaching a session, journaling
// events exactly once with the cursor moving in the same transaction, projections, and retries
// and stops as the session's diagnostics. Each update commits whole or leaves nothing.
#include "cloud/vantel/ingestion.h"

#include <gtest/gtest.h>

#include "core/digest.h"
#include "session/session_service.h"
#include "storage/journal.h"
#include "storage/storage.h"
#include "support/errors.h"
#include "support/temp_dir.h"
#include "vantel_fake.h"

namespace orvex::cloud::vantel {
namespace {

using Json = nlohmann::json;
using orvex::test::error_message;

// Applies hand-built poll updates to a real store and checks the rows that result. The helpers
// stand in for the poller: bind() attaches a session to a remote runtime, events() and
// projection() build updates from wire JSON, and apply() stores them and returns the journaled
// events. A session has to be attached before anything is applied to it. Results are read through
// a second connection, so the checks see what was stored and not what apply() holds in memory.
class Ingestion : public ::testing::Test {
 protected:
  orvex::test::TempDir tmp;
  storage::Storage storage = storage::Storage::open(tmp / "data");
  storage::Database& db = storage.database;
  storage::Connection conn = storage::connect(db.path());

  VantelIngestionState bind(const std::string& session, const std::string& remote, bool async = false,
                            std::optional<std::string> title = std::nullopt) {
    return attach(db, VantelSessionBinding{session, remote, std::move(title), async});
  }
  // Builds a page from the fake's wire form, read and normalized before it is applied. The cursor
  // is passed separately so that a test can make a page whose cursor disagrees with its events.
  PollUpdate events(const std::string& runtime, std::vector<std::uint64_t> sequences, std::uint64_t cursor) {
    PollUpdate::Events page;
    for (std::uint64_t sequence : sequences) {
      page.events.push_back(normalize_event(vantel_event_spec().read(test::event_json(runtime, sequence))));
    }
    page.cursor = cursor;
    return PollUpdate{std::move(page)};
  }
  PollUpdate projection(Json value) { return PollUpdate{runtime_projection_spec().read(value)}; }

  std::int64_t count(const std::string& sql) { return conn.query_value<std::int64_t>(sql); }
  std::int64_t cursor_of(const std::string& session) {
    return conn.query_value<std::int64_t>("SELECT cursor FROM source_cursors WHERE session_id = ?1 AND source = 'vantel'",
                                          session);
  }
  // A column name cannot be a bound parameter, so it is joined into the SQL; the session id is
  // bound. Numbers come back as text, as in "4".
  std::string column(const std::string& session, const std::string& name) {
    return conn.query_value<std::string>("SELECT " + name + " FROM sessions WHERE id = ?1", session);
  }
  Json metadata(const std::string& session) { return Json::parse(column(session, "metadata_json")); }
};

TEST_F(Ingestion, AttachingCreatesOrAdoptsTheSessionAndKeepsItsCursor) {
  // No session s1 exists yet, so attaching creates it, with a title made from the remote id.
  VantelIngestionState fresh = bind("s1", "sync-1");
  EXPECT_EQ(fresh.cursor, 0u);
  EXPECT_EQ(fresh.remote_id, "sync-1");
  EXPECT_EQ(column("s1", "title"), "Vantel sync-1");
  EXPECT_EQ(column("s1", "status"), "ready");
  EXPECT_EQ(column("s1", "target_json"), R"({"kind":"vantel","mode":"sync"})");
  EXPECT_EQ(metadata("s1"), (Json{{"vantel", {{"runtimeKind", "sync"}, {"runtimeId", "sync-1"}}}}));
  // The cursor row is written by attaching itself, even though no event has arrived.
  EXPECT_EQ(cursor_of("s1"), 0);

  // A session made elsewhere keeps its title, status and other metadata; its cursor survives.
  session::SessionService sessions(db);
  session::SessionCreate codex;
  codex.id = "s2";
  codex.title = "Mine";
  codex.status = session::SessionStatus::Running;
  codex.metadata = {{"keep", 1}};
  sessions.create_or_update(codex);
  // A cursor that is already there must survive: resetting 7 to 0 would make the runtime's events
  // be read again from the start.
  conn.execute("INSERT INTO source_cursors(session_id, source, cursor) VALUES ('s2', 'vantel', 7)");
  // The title "Other" is only for a session that has to be created, so "Mine" stays. The kind and
  // the runtime target do change to vantel.
  EXPECT_EQ(bind("s2", "async-9", true, "Other").cursor, 7u);
  EXPECT_EQ(column("s2", "title"), "Mine");
  EXPECT_EQ(column("s2", "status"), "running");
  EXPECT_EQ(column("s2", "kind"), "vantel");
  EXPECT_EQ(column("s2", "runtime_target_kind"), "vantel");
  EXPECT_EQ(metadata("s2")["keep"], 1);

  // A research-agent session keeps the ids it was created for.
  session::SessionCreate bound;
  bound.id = "s3";
  bound.title = "Bound";
  bound.kind = session::SessionKind::Vantel;
  // Attaching must not replace this target with the plain kind and mode that s1 got, or the
  // factory and run ids would be lost. The two unset ids are left out of the stored JSON.
  bound.target = session::VantelTarget{session::VantelMode::Sync, session::VantelBinding{"f1", std::nullopt, std::nullopt, "r1"}};
  sessions.create_or_update(bound);
  bind("s3", "sync-3");
  EXPECT_EQ(column("s3", "target_json"), R"({"binding":{"factoryId":"f1","runId":"r1"},"kind":"vantel","mode":"sync"})");

  // Metadata that does not parse does not block attaching: it is rebuilt with the runtime's
  // identity alone. This also shows that attaching again to the same runtime is allowed.
  conn.execute("UPDATE sessions SET metadata_json = 'not json' WHERE id = 's1'");
  bind("s1", "sync-1");
  EXPECT_EQ(metadata("s1"), (Json{{"vantel", {{"runtimeKind", "sync"}, {"runtimeId", "sync-1"}}}}));

  // A session cannot move to another runtime, and an async runtime belongs to one session; s2 took
  // async-9 above.
  EXPECT_EQ(error_message([&] { bind("s1", "sync-2"); }), "Vantel session is already bound to a different remote runtime");
  EXPECT_EQ(error_message([&] { bind("s4", "async-9", true); }), "Async Vantel runtime async-9 is already bound to local session s2");
  EXPECT_EQ(error_message([&] { bind("s5", "sync-1"); }), orvex::test::kNoError);  // a sync runtime may be shared
}

TEST_F(Ingestion, EventsAreJournaledOnceAndTheCursorMovesWithThem) {
  bind("s1", "sync-1");
  std::vector<storage::AppEvent> appended = apply(db, "s1", events("sync-1", {1, 2, 3}, 3));
  // An ASSERT, because the loop indexes three entries.
  ASSERT_EQ(appended.size(), 3u);
  for (std::int64_t i = 0; i < 3; ++i) {
    const storage::AppEvent& event = appended[i];
    EXPECT_EQ(event.remote_sequence, i + 1);
    // The session's own numbering matches the remote one only because s1 had no events before this
    // page.
    EXPECT_EQ(event.session_sequence, i + 1);
    EXPECT_EQ(event.source, storage::EventSource::Vantel);
    EXPECT_EQ(event.kind, "agent.note");
    EXPECT_EQ(event.command_id, std::nullopt);  // the remote command id was blank
    EXPECT_EQ(event.event_id, journal_event_id("s1", "sync-1-ev-" + std::to_string(i + 1)));
    EXPECT_EQ(event.payload["vantel"]["eventId"], "sync-1-ev-" + std::to_string(i + 1));
  }
  EXPECT_EQ(cursor_of("s1"), 3);
  EXPECT_EQ(column("s1", "status"), "running");
  // An event from the fake carries generation sequence + 1, so event 3 leaves 3 + 1 = 4.
  EXPECT_EQ(column("s1", "state_generation"), "4");

  // The same page again passes the replay check and writes nothing.
  const std::int64_t rows = count("SELECT COUNT(*) FROM events");
  // Sequences up to the cursor are looked up in the journal and not inserted again. An empty page
  // is accepted as long as its cursor is still 3.
  EXPECT_TRUE(apply(db, "s1", events("sync-1", {1, 2, 3}, 3)).empty());
  EXPECT_TRUE(apply(db, "s1", events("sync-1", {}, 3)).empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM events"), rows);

  struct Case {
    PollUpdate update;
    std::string error;
  };
  std::vector<Case> refused;
  // With the cursor at 3 the next event must be 4, so 5 leaves a gap. In the second case event 4
  // fits, but the page claims to end at 5. The third page has a foreign runtime id, and the last
  // is empty yet moves the cursor back to 2.
  refused.push_back({events("sync-1", {5}, 5), "Vantel event sequence gap after 3"});
  refused.push_back({events("sync-1", {4}, 5), "Vantel poll cursor does not match the committed event page"});
  refused.push_back({events("sync-9", {2}, 3), "Vantel event runtime identity drifted"});
  refused.push_back({events("sync-1", {}, 2), "Vantel poll cursor does not match the committed event page"});
  for (const Case& c : refused) {
    EXPECT_EQ(error_message([&] { apply(db, "s1", c.update); }), c.error);
  }
  // With event 2 gone, a replay of it lies below the cursor but has no row to match. That is
  // refused rather than filled in.
  conn.execute("DELETE FROM events WHERE session_id = 's1' AND remote_sequence = 2");
  EXPECT_EQ(error_message([&] { apply(db, "s1", events("sync-1", {2}, 3)); }),
            "Vantel replay is older than the cursor but is not persisted");
  // The one missing row is the test's own delete. Event 4 of the second refused page was valid in
  // itself, and it must not have stayed either.
  EXPECT_EQ(count("SELECT COUNT(*) FROM events"), rows - 1);  // nothing of the refused updates stayed
  EXPECT_EQ(cursor_of("s1"), 3);
}

TEST_F(Ingestion, TheJournalIdSeparatesSessionFromEventId) {
  // The length 5 is 2 + 1 + 2 and has to be given, since a string made from the literal alone
  // would end at the zero byte.
  EXPECT_EQ(journal_event_id("s1", "e1"), "evt_vantel_" + sha256_hex(std::string("s1\0e1", 5)).substr(0, 32));
  // Without the separator both pairs would join to "s1e1" and share one id.
  EXPECT_NE(journal_event_id("s1", "e1"), journal_event_id("s", "1e1"));
  // The prefix "evt_vantel_" has 11 characters and the shortened digest 32, which makes 43.
  EXPECT_EQ(journal_event_id("s1", "e1").size(), 43u);
}

TEST_F(Ingestion, AProjectionSetsTheCanonicalStatusOnceAndNeverGoesBack) {
  bind("s1", "sync-1");
  // The runtime's words are trimmed and compared without regard to case, and an empty word counts
  // as ready. "Completed" comes first on purpose: the later rows show that a newer projection can
  // move a session out of "closed".
  const std::vector<std::pair<std::string, std::string>> words = {
      {" Completed ", "closed"}, {"", "ready"}, {"needs_input", "interrupted"}, {"WORKING", "running"},
      {"error", "failed"},      {"queued", "ready"},
  };
  std::uint64_t generation = 1;
  for (const auto& [word, status] : words) {
    // The generation rises by one with each word, from 1 to 6, so none of these counts as going
    // back. After the loop the variable is 7, which is why the lines below use `generation - 1`.
    auto appended = apply(db, "s1", projection({{"sync_session_id", "sync-1"}, {"status", word}, {"state_generation", generation++}, {"phase", "p"}}));
    ASSERT_EQ(appended.size(), 1u) << word;
    EXPECT_EQ(appended[0].kind, "vantel.projection_updated");
    EXPECT_EQ(appended[0].payload["phase"], "p");
    EXPECT_EQ(column("s1", "status"), status) << word;
  }
  Json same = {{"sync_session_id", "sync-1"}, {"status", "queued"}, {"state_generation", generation - 1}, {"phase", "p"}};
  // The same projection at the same generation, 6, is accepted but adds no event.
  EXPECT_TRUE(apply(db, "s1", projection(same)).empty());
  EXPECT_EQ(metadata("s1")["vantel"]["projection"]["state_generation"], generation - 1);

  // Generation 1 is below the stored 6 and fails for that alone. The 90 in the next two cases is
  // high enough, so only the wrong or absent identity can be the cause. The last case gives two
  // async ids that disagree.
  const std::vector<std::pair<Json, std::string>> refused = {
      {{{"sync_session_id", "sync-1"}, {"status", "ready"}, {"state_generation", 1}}, "Vantel projection generation regressed"},
      {{{"sync_session_id", "sync-2"}, {"status", "ready"}, {"state_generation", 90}}, "Vantel projection runtime identity drifted"},
      {{{"status", "ready"}, {"state_generation", 90}}, "Vantel projection omitted runtime identity"},
      {{{"async_runtime_id", "a"}, {"async_assignment_id", "b"}, {"status", "ready"}, {"state_generation", 1}},
       "Async Vantel compatibility identity drifted"},
  };
  // The update is built inside the lambda, so an error raised while reading the projection is
  // caught as well as one from applying it.
  for (const auto& [value, error] : refused) EXPECT_EQ(error_message([&] { apply(db, "s1", projection(value)); }), error);

  bind("a1", "async-1", true);
  // The assignment id may be left out; it has to agree only when both ids are present.
  EXPECT_EQ(apply(db, "a1", projection({{"async_runtime_id", "async-1"}, {"status", "ready"}, {"state_generation", 3}})).size(),
            1u);
}

TEST_F(Ingestion, RetriesAndStopsBecomeTheSessionsDiagnosticsAndAStopInterruptsIt) {
  bind("s1", "sync-1");
  // One event moves the session to "running", so the check below can show that a retry leaves the
  // status alone.
  apply(db, "s1", events("sync-1", {1}, 1));
  auto retry = apply(db, "s1", PollUpdate{PollUpdate::Retry{3, 2000, "Vantel HTTP 503: busy"}});
  ASSERT_EQ(retry.size(), 1u);
  EXPECT_EQ(retry[0].kind, "vantel.poll_retry");
  EXPECT_EQ(retry[0].payload, (Json{{"attempt", 3}, {"delayMs", 2000}, {"message", "Vantel HTTP 503: busy"}}));
  EXPECT_EQ(column("s1", "status"), "running");
  EXPECT_EQ(metadata("s1")["vantel"]["lastDiagnostic"], "Vantel HTTP 503: busy");

  // A failed authentication has its own event kind and is marked as not recoverable. The protocol
  // error gets the general kind, is recoverable, and keeps its full text as the reason.
  const std::vector<std::tuple<std::string, std::string, bool>> stops = {
      {"authentication_failed", "vantel.authentication_failed", false},
      {"Vantel protocol error: Vantel event sequence gap after 41", "vantel.poll_stopped", true},
  };
  for (const auto& [reason, kind, recoverable] : stops) {
    auto stopped = apply(db, "s1", PollUpdate{PollUpdate::Stopped{reason}});
    // The second stop finds the session already interrupted and is still journaled, with its
    // reason replacing the first one.
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0].kind, kind);
    EXPECT_EQ(stopped[0].payload, (Json{{"reason", reason}, {"recoverable", recoverable}}));
    EXPECT_EQ(column("s1", "status"), "interrupted");
    EXPECT_EQ(load_state(conn, "s1").last_diagnostic, reason);
  }
  // A stored projection clears the last diagnostic.
  apply(db, "s1", projection({{"sync_session_id", "sync-1"}, {"status", "paused"}, {"state_generation", 5}}));
  EXPECT_EQ(load_state(conn, "s1").last_diagnostic, std::nullopt);
}

}  // namespace
}  // namespace orvex::cloud::vantel
