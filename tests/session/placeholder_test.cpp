// The placeholder session, the one row that other areas make in `sessions`: made once, on the
// caller's transaction, with the default local target that the session area reads back as it
// wrote it, and never over an existing session.
#include <gtest/gtest.h>

#include "fixture.h"
#include "storage/journal.h"

namespace orvex::session {
namespace {

using PlaceholderTest = test_support::StoreTest;

TEST_F(PlaceholderTest, IsMadeOnceWithTheDefaultLocalTarget) {
  ensure_placeholder_session(conn, "s1");
  ensure_placeholder_session(conn, "s1");
  EXPECT_EQ(count("sessions"), 1);
  EXPECT_EQ(count("events"), 0);  // the caller's own event names the session

  storage::Statement row = conn.prepare(
      "SELECT title, kind, target_json, runtime_target_kind, status, latest_cursor, metadata_json, "
      "created_at = updated_at, project_id IS NULL AND remote_id IS NULL FROM sessions WHERE id = 's1'");
  ASSERT_TRUE(row.step());
  EXPECT_EQ(row.column<std::string>(0), "Session s1");
  EXPECT_EQ(row.column<std::string>(1), "codex");
  EXPECT_EQ(row.column<std::string>(2), R"({"adapter":null,"kind":"local","model":"devure-xs-2.1"})");
  EXPECT_EQ(row.column<std::string>(3), "local");
  EXPECT_EQ(row.column<std::string>(4), "created");
  EXPECT_EQ(row.column<std::int64_t>(5), 0);
  EXPECT_EQ(row.column<std::string>(6), "{}");
  EXPECT_TRUE(row.column<bool>(7));
  EXPECT_TRUE(row.column<bool>(8));

  std::optional<SessionRecord> read = sessions.get("s1");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->target, RuntimeTarget{});
  EXPECT_EQ(read->target.to_json_value(), nlohmann::json::parse(row.column<std::string>(2)));
}

TEST_F(PlaceholderTest, LeavesAnExistingSessionAndRollsBackWithItsTransaction) {
  sessions.create_or_update(session_input("s1"));
  ensure_placeholder_session(conn, "s1");
  EXPECT_EQ(sessions.get("s1")->title, "Conversation");

  // An event of an unknown session makes the placeholder inside the event's transaction: a
  // failing append takes it back.
  storage::EventAppend ghost_run;
  ghost_run.kind = "k";
  ghost_run.session_id = "fresh";
  ghost_run.run_id = "no-such-run";
  EXPECT_THROW(storage::EventJournal(storage.database, ensure_placeholder_session).append(ghost_run), Error);
  EXPECT_FALSE(sessions.get("fresh"));
  ghost_run.run_id.reset();
  EXPECT_EQ(storage::EventJournal(storage.database, ensure_placeholder_session).append(ghost_run).session_sequence, 1);
  EXPECT_EQ(sessions.get("fresh")->title, "Session fresh");
}

}  // namespace
}  // namespace orvex::session
