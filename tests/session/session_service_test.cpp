// The session service on a real database: create and update, transitions with their events,
// title origins, presentation, listing, and that refused or failed calls leave nothing behind.
#include "session/session_service.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "fixture.h"
#include "support/errors.h"

namespace orvex::session {
namespace {

using storage::EventSource;
using test::error_message;

// Drives the session service against a database supplied by the store fixture and checks both
// halves of each change: the record that comes back and the journal event that goes with it. A
// mutation without an event means that nothing was changed, so many tests look for an empty event
// instead of comparing rows. Input is validated before the database is opened, and the stored
// status is read and checked before a change is written. Some tests write columns with plain SQL
// to bring in values that the service itself refuses. Titles and presentation live partly in the
// metadata object, so those calls depend on its shape.
class SessionServiceTest : public test_support::StoreTest {};

TEST_F(SessionServiceTest, CreateJournalsCreatedThenUpdatedAndKeepsWhatIsNotGiven) {
  SessionCreate input = session_input("s1", SessionStatus::Running);
  input.target = RemoteTarget{"m", std::nullopt};
  // The remote id and generation are given in this first call only, to see whether the later
  // update keeps them.
  input.remote_id = "remote-1";
  input.state_generation = 4;
  input.metadata = {{"titleOrigin", "manual"}, {"presentationEmotion", "idle"}, {"mine", 1}};
  DomainMutation<SessionRecord> created = sessions.create_or_update(input);

  // ASSERT, because the event is dereferenced right below and an empty one must end the test.
  ASSERT_TRUE(created.event);
  EXPECT_EQ(created.event->kind, "session.created");
  EXPECT_EQ(created.event->payload, (nlohmann::json{{"status", "running"}}));
  EXPECT_EQ(created.event->session_id, "s1");
  EXPECT_EQ(created.event->run_id, std::nullopt);
  EXPECT_EQ(created.event->source, EventSource::Codex);
  EXPECT_EQ(created.event->session_sequence, 1);
  EXPECT_EQ(created.record.status, "running");
  EXPECT_EQ(created.record.kind, "codex");
  // The record already counts its own event: the cursor is 1 after the creation and 2 after the
  // update further down.
  EXPECT_EQ(created.record.latest_cursor, 1);
  // Record and event carry the same timestamp, so the clock must not be read separately for each.
  EXPECT_EQ(created.record.created_at, created.event->created_at);
  EXPECT_EQ(created.record.updated_at, created.event->created_at);
  EXPECT_EQ(created.record.target, RuntimeTarget(RemoteTarget{"m", std::nullopt}));
  // Read past the service to check the stored form: the target is kept as JSON and its kind is
  // repeated in a column of its own.
  EXPECT_EQ(conn.query_value<std::string>("SELECT target_json || ' ' || runtime_target_kind FROM sessions"),
            R"({"adapter":null,"kind":"remote","model":"m","provider":"openrouter"} remote)");

  // The same call again is an update: it always writes and journals.
  SessionCreate again = session_input("s1", SessionStatus::Running);
  again.title = "Renamed";
  again.kind = SessionKind::Vantel;
  // Metadata has no merge: the titleOrigin and presentationEmotion given at creation are gone
  // after this call.
  again.metadata = {{"mine", 2}};
  DomainMutation<SessionRecord> updated = sessions.create_or_update(again);
  ASSERT_TRUE(updated.event);
  EXPECT_EQ(updated.event->kind, "session.updated");
  EXPECT_EQ(updated.record.created_at, created.record.created_at);
  EXPECT_EQ(updated.record.title, "Renamed");
  EXPECT_EQ(updated.record.kind, "vantel");
  // Values left out of the second input keep what the first one stored. The target is different:
  // the input brings a default one, which replaces the remote target.
  EXPECT_EQ(updated.record.remote_id, "remote-1");
  EXPECT_EQ(updated.record.state_generation, 4);
  EXPECT_EQ(updated.record.target, RuntimeTarget());
  EXPECT_EQ(updated.record.metadata, (nlohmann::json{{"mine", 2}}));  // replaced whole
  EXPECT_EQ(updated.record.latest_cursor, 2);

  EXPECT_EQ(sessions.get("s1"), updated.record);
  EXPECT_EQ(sessions.get("nope"), std::nullopt);
}

TEST_F(SessionServiceTest, ClosedSessionRefusesEveryOtherStatusAndChangesNothing) {
  make_session("s1", SessionStatus::Closed);
  // Counted before the refused calls, so that an event written by a call that then fails would
  // show.
  const std::int64_t events = count("events");
  EXPECT_EQ(error_message([&] { sessions.create_or_update(session_input("s1", SessionStatus::Ready)); }),
            "invalid session transition: closed -> ready");
  EXPECT_EQ(error_message([&] { sessions.transition("s1", SessionStatus::Running, EventSource::Local, nullptr); }),
            "invalid session transition: closed -> running");
  EXPECT_EQ(session_status("s1"), "closed");
  EXPECT_EQ(count("events"), events);

  // The same status is accepted even for a closed session, but it adds no event.
  DomainMutation<SessionRecord> same = sessions.transition("s1", SessionStatus::Closed, EventSource::Local, nullptr);
  EXPECT_EQ(same.event, std::nullopt);
  EXPECT_EQ(count("events"), events);
}

TEST_F(SessionServiceTest, TransitionJournalsFromToAndDetail) {
  make_session("s1", SessionStatus::Running);
  SessionRecord before = *sessions.get("s1");

  // The detail given here is lost, because a move to the same status writes no event that could
  // hold it.
  DomainMutation<SessionRecord> same = sessions.transition("s1", SessionStatus::Running, EventSource::Local, 1);
  EXPECT_EQ(same.event, std::nullopt);
  EXPECT_EQ(same.record.updated_at, before.updated_at);

  DomainMutation<SessionRecord> moved =
      sessions.transition("s1", SessionStatus::Interrupted, EventSource::System, nullptr);
  ASSERT_TRUE(moved.event);
  EXPECT_EQ(moved.event->kind, "session.status_changed");
  // A null detail is still written as a member, so readers of the payload find the same three keys
  // each time.
  EXPECT_EQ(json::dump_compact(moved.event->payload), R"({"detail":null,"from":"running","to":"interrupted"})");
  EXPECT_EQ(moved.event->source, EventSource::System);
  EXPECT_EQ(moved.record.status, "interrupted");
  // A real move stamps the session with the time of its event, while the repeated status above
  // left the time alone.
  EXPECT_EQ(moved.record.updated_at, moved.event->created_at);

  EXPECT_EQ(error_message([&] { sessions.transition("missing", SessionStatus::Ready, EventSource::Local, nullptr); }),
            "session not found");
  make_session("s2", SessionStatus::Ready);
  EXPECT_EQ(error_message([&] { sessions.transition("s2", SessionStatus::Interrupted, EventSource::Local, nullptr); }),
            "invalid session transition: ready -> interrupted");
}

TEST_F(SessionServiceTest, TransitionNamesTheActiveRun) {
  make_session("s1", SessionStatus::Ready);
  start_run("r1", "s1");
  // The caller passes no run id; the service finds the active run itself. An active run does not
  // prevent closing the session.
  DomainMutation<SessionRecord> closed =
      sessions.transition("s1", SessionStatus::Closed, EventSource::Codex, {{"why", "user"}});
  ASSERT_TRUE(closed.event);
  EXPECT_EQ(closed.event->run_id, "r1");
  EXPECT_EQ(closed.event->payload["detail"], (nlohmann::json{{"why", "user"}}));
}

TEST_F(SessionServiceTest, AStatusWordOutsideTheSixBlocksEveryChange) {
  make_session("s1");
  // Plain SQL is needed here, because the service takes the status as an enum and cannot write
  // such a word.
  conn.execute("UPDATE sessions SET status = 'paused' WHERE id = 's1'");
  EXPECT_EQ(error_message([&] { sessions.transition("s1", SessionStatus::Ready, EventSource::Local, nullptr); }),
            "unknown session status: paused");
  // An update must parse the stored word to check the transition, so it fails too, although the
  // new status is a valid one.
  EXPECT_EQ(error_message([&] { sessions.create_or_update(session_input("s1", SessionStatus::Ready)); }),
            "unknown session status: paused");
  EXPECT_EQ(error_message([&] { start_run("r1", "s1"); }), "unknown session status: paused");
  // The record holds the status as plain text, which lets reading succeed where a change cannot.
  EXPECT_EQ(sessions.get("s1")->status, "paused");  // still readable
}

TEST_F(SessionServiceTest, ValidationHappensBeforeTheDatabase) {
  // A service over a database that cannot even be opened: only the validation can answer.
  SessionService unopenable(storage::Database(tmp / "missing" / "dir" / "db.sqlite3"));
  SessionCreate input = session_input(std::string(257, 'x'));
  // If the database were opened first, the message would be about opening it and not about the id.
  EXPECT_EQ(error_message([&] { unopenable.create_or_update(input); }), "session id must contain 1..=256 characters");
  input = session_input("s1");
  input.title = " \t ";
  EXPECT_EQ(error_message([&] { unopenable.create_or_update(input); }), "session title must not be empty");
  EXPECT_EQ(error_message([&] { unopenable.set_title("s1", "   ", TitleOrigin::Manual); }),
            "session title must not be empty");
  EXPECT_EQ(error_message([&] {
              // Emotion words are matched by exact case, so "Idle" is refused.
              unopenable.set_presentation("s1", PresentationChange::set("Idle"), PresentationChange::keep());
            }),
            "emotion must be idle, thinking, working, or success");
  // An id with a leading space is accepted and stored with it.
  EXPECT_EQ(sessions.create_or_update(session_input(" s1")).record.id, " s1");
  // 256 bytes is the longest id accepted; the 257 used above is the first length refused.
  EXPECT_EQ(sessions.create_or_update(session_input(std::string(256, 'y'))).record.id, std::string(256, 'y'));
}

TEST_F(SessionServiceTest, FailedJournalWriteLeavesNoSession) {
  break_journal();
  EXPECT_EQ(error_message([&] { make_session("s1"); }), "insert journal event");
  // The session row and its event must be written in one transaction: when the event cannot be
  // inserted, the row has to disappear with it.
  EXPECT_EQ(count("sessions"), 0);
}

TEST_F(SessionServiceTest, TitleOriginsDecideWhichTitleWins) {
  make_session("legacy");  // metadata without "titleOrigin"
  // A missing origin does not count as "default", so an automatic title leaves the existing one
  // alone.
  DomainMutation<SessionRecord> ignored = sessions.set_title("legacy", "Auto", TitleOrigin::Automatic);
  EXPECT_EQ(ignored.event, std::nullopt);
  EXPECT_EQ(ignored.record.title, "Conversation");

  SessionCreate input = session_input("s1");
  // Only the origin "default" lets an automatic title in. The extra member shows whether the rest
  // of the metadata survives.
  input.metadata = {{"titleOrigin", "default"}, {"keep", true}};
  sessions.create_or_update(input);
  // The title is trimmed before it is stored and journaled.
  DomainMutation<SessionRecord> automatic = sessions.set_title("s1", "  Planning the trip  ", TitleOrigin::Automatic);
  ASSERT_TRUE(automatic.event);
  EXPECT_EQ(automatic.event->kind, "session.title_changed");
  EXPECT_EQ(automatic.event->source, EventSource::Codex);
  EXPECT_EQ(json::dump_compact(automatic.event->payload),
            R"({"from":"Conversation","origin":"automatic","to":"Planning the trip"})");
  EXPECT_EQ(automatic.record.title, "Planning the trip");
  EXPECT_EQ(automatic.record.metadata, (nlohmann::json{{"titleOrigin", "automatic"}, {"keep", true}}));

  // The origin is "automatic" by now, so a second automatic title is ignored; the first one stays
  // until a call with another origin replaces it.
  EXPECT_EQ(sessions.set_title("s1", "Another", TitleOrigin::Automatic).event, std::nullopt);
  // A manual title replaces an automatic one.
  EXPECT_EQ(sessions.set_title("s1", "Mine", TitleOrigin::Manual).record.title, "Mine");
  EXPECT_EQ(sessions.set_title("s1", "Mine", TitleOrigin::Manual).event, std::nullopt);  // nothing changes
  DomainMutation<SessionRecord> back = sessions.set_title("s1", "Mine", TitleOrigin::Default);
  ASSERT_TRUE(back.event);  // same title, new origin
  EXPECT_EQ(back.record.metadata["titleOrigin"], "default");

  EXPECT_EQ(error_message([&] { sessions.set_title("missing", "T", TitleOrigin::Manual); }), "session not found");
  // Valid JSON, but an array: the origin has no place to go, so the call fails instead of
  // replacing the metadata.
  conn.execute("UPDATE sessions SET metadata_json = '[1]' WHERE id = 'legacy'");
  EXPECT_EQ(error_message([&] { sessions.set_title("legacy", "T", TitleOrigin::Manual); }),
            "session metadata must be an object");
}

TEST_F(SessionServiceTest, PresentationSetsClearsAndChecksItsParts) {
  make_session("s1");
  // The word is trimmed before it is checked, so the padded "working" is accepted and stored
  // without its spaces.
  DomainMutation<SessionRecord> set =
      sessions.set_presentation("s1", PresentationChange::set("  working "), PresentationChange::keep());
  ASSERT_TRUE(set.event);
  EXPECT_EQ(set.event->kind, "session.presented");
  // The payload gives the whole presentation with the title, not only the part that changed, so an
  // unset summary appears as null.
  EXPECT_EQ(json::dump_compact(set.event->payload), R"({"emotion":"working","summary":null,"title":"Conversation"})");
  EXPECT_EQ(set.record.metadata["presentationEmotion"], "working");

  // Exactly seven words pass. Only the ends are trimmed: the tab, the line break and the double
  // space inside are kept, and the double space does not count as a word.
  DomainMutation<SessionRecord> summary = sessions.set_presentation(
      "s1", PresentationChange::keep(), PresentationChange::set(" one\ttwo\nthree  four five six seven "));
  ASSERT_TRUE(summary.event);
  EXPECT_EQ(summary.record.metadata["presentationSummary"], "one\ttwo\nthree  four five six seven");
  // The tab also separates words, so this makes eight.
  EXPECT_EQ(error_message([&] {
              sessions.set_presentation("s1", PresentationChange::keep(), PresentationChange::set("1 2 3 4 5 6 7\t8"));
            }),
            "summary must be at most 7 words");
  // Setting a blank summary is refused rather than taken as a removal; clear() is the way to
  // remove it.
  EXPECT_EQ(error_message([&] {
              sessions.set_presentation("s1", PresentationChange::keep(), PresentationChange::set(" \n "));
            }),
            "summary must not be empty");

  DomainMutation<SessionRecord> cleared =
      sessions.set_presentation("s1", PresentationChange::clear(), PresentationChange::clear());
  ASSERT_TRUE(cleared.event);
  EXPECT_EQ(json::dump_compact(cleared.event->payload), R"({"emotion":null,"summary":null,"title":"Conversation"})");
  // Clearing removes the keys from the metadata instead of setting them to null, which leaves an
  // empty object here.
  EXPECT_EQ(cleared.record.metadata, nlohmann::json::object());
  // Clearing what is not there changes nothing.
  EXPECT_EQ(sessions.set_presentation("s1", PresentationChange::clear(), PresentationChange::keep()).event,
            std::nullopt);

  conn.execute("UPDATE sessions SET metadata_json = 'null' WHERE id = 's1'");
  EXPECT_EQ(error_message([&] {
              sessions.set_presentation("s1", PresentationChange::set("idle"), PresentationChange::keep());
            }),
            "session metadata must be an object");
  // With both parts kept there is nothing to write, so the damaged metadata raises no error.
  EXPECT_EQ(sessions.set_presentation("s1", PresentationChange::keep(), PresentationChange::keep()).event,
            std::nullopt);
  // Even a call that changes nothing looks the session up first and fails if it does not exist.
  EXPECT_EQ(error_message([&] {
              sessions.set_presentation("missing", PresentationChange::keep(), PresentationChange::keep());
            }),
            "session not found");
}

TEST_F(SessionServiceTest, ListsNewestFirstAndReadsDamagedColumnsLeniently) {
  for (const char* id : {"a", "b", "c"}) make_session(id);
  // The times are set by hand because sessions created in quick succession could not be relied on
  // to differ. The order is neither that of creation nor of the ids.
  conn.execute("UPDATE sessions SET updated_at = '2026-01-01T00:00:01+00:00' WHERE id = 'a'");
  conn.execute("UPDATE sessions SET updated_at = '2026-01-01T00:00:03+00:00' WHERE id = 'b'");
  conn.execute("UPDATE sessions SET updated_at = '2026-01-01T00:00:02.5+00:00' WHERE id = 'c'");
  std::vector<SessionRecord> two = sessions.list(2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].id, "b");
  // The time of "c" has a fraction, 2.5 seconds, and must sort between 1 and 3; the limit of 2
  // then cuts off "a".
  EXPECT_EQ(two[1].id, "c");
  // A negative limit means no limit.
  EXPECT_EQ(sessions.list(-1).size(), 3u);

  // The target is valid JSON with an unknown kind, so it reaches the lenient reader and falls back
  // to the default, while the broken metadata reads as null.
  conn.execute("UPDATE sessions SET metadata_json = 'not json', target_json = '{\"kind\":\"nope\"}' WHERE id = 'a'");
  SessionRecord damaged = *sessions.get("a");
  EXPECT_TRUE(damaged.metadata.is_null());
  EXPECT_EQ(damaged.target, RuntimeTarget());
}

}  // namespace
}  // namespace orvex::session
