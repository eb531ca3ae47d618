// Paging through the journal: cursors, the page clamps of the page commands and their argument
// rejections (through the dispatcher, as the page calls them), and reads of damaged rows.
#include "storage/journal_commands.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "session/session_service.h"
#include "storage/commands.h"
#include "storage/storage.h"
#include "support/command_harness.h"
#include "support/temp_dir.h"

namespace orvex::storage {
namespace {

using J = nlohmann::json;

// The payload is a JSON null, and without a session the event gets no session number.
EventAppend event(std::string kind, std::optional<std::string> session = std::nullopt) {
  EventAppend a;
  a.kind = std::move(kind);
  a.session_id = std::move(session);
  a.payload = nullptr;
  return a;
}

// Needs a page whose events all belong to a session, because the key is left out for the others.
std::vector<std::int64_t> session_numbers(const nlohmann::ordered_json& page) {
  std::vector<std::int64_t> out;
  for (const auto& e : page) out.push_back(e["sessionSequence"].get<std::int64_t>());
  return out;
}

// The storage rows over `storage`, as the application registers them.
struct Rows : test::CommandHarness {
  // The commands take their Storage from the shared state, so it has to be there before the first
  // call.
  explicit Rows(const Storage& storage) : CommandHarness(register_commands) {
    shared().put(std::make_shared<Storage>(storage));
  }

  // For calls that should succeed; the tests of rejections use call, whose answer also carries a
  // failure.
  nlohmann::ordered_json page(const std::string& command, const J& args) { return result(command, args.dump()); }
};

class JournalReadersTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  Storage storage = Storage::open(tmp / "data");
  // The placeholder function lets the tests append to sessions that have no row yet. The members
  // depend on each other in this order: storage needs tmp, and journal and rows need storage.
  EventJournal journal{storage.database, session::ensure_placeholder_session};
  Rows rows{storage};
};

TEST_F(JournalReadersTest, SessionPagesAreAscendingWhicheverWayTheyAreCut) {
  // Fills optional fields that the other events leave empty, so the comparison with the
  // description at the end sees them too.
  EventAppend mirrored = event("a", "s");
  mirrored.remote_sequence = 7;
  mirrored.command_id = "cmd-1";
  mirrored.payload = {{"n", 1}};
  // In session "s" the events a, b and c get the numbers 1, 2 and 3. The two events in between
  // take journal numbers but none of this session's.
  journal.append_batch({mirrored, event("global"), event("b", "s"), event("c", "s"), event("x", "other")});
  EXPECT_EQ(session_numbers(rows.page("core_session_events_tail", {{"sessionId", "s"}, {"limit", 2}})),
            (std::vector<std::int64_t>{2, 3}));
  // The cursor itself is left out: before 3 gives 1 and 2, and after 1 gives 2 and 3.
  EXPECT_EQ(session_numbers(rows.page("core_session_events_before", {{"sessionId", "s"}, {"beforeSequence", 3}})),
            (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(rows.page("core_session_events_before", {{"sessionId", "s"}, {"beforeSequence", 1}}).dump(), "[]");
  EXPECT_EQ(session_numbers(rows.page("core_session_events_after", {{"sessionId", "s"}, {"afterSequence", 1}})),
            (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(rows.page("core_session_events_tail", {{"sessionId", "nobody"}}).dump(), "[]");
  // With room for one event, the page takes the one nearest to the cursor, which is c and not a.
  EXPECT_EQ(journal.session_events_before("s", 100, 1).at(0).kind, "c");

  auto all = rows.page("core_events_after", {{"afterSequence", 0}});
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[1]["kind"], "global");
  EXPECT_FALSE(all[1].contains("sessionSequence"));
  // The last event's own sequence as the cursor gives an empty page, so a reader that has caught
  // up gets nothing twice.
  EXPECT_EQ(rows.page("core_events_after", {{"afterSequence", all[4]["sequence"]}}).dump(), "[]");

  // What the page receives is what the description says it receives.
  EXPECT_EQ(rows.mismatches("core_events_after", all), std::vector<std::string>{});
}

TEST_F(JournalReadersTest, CommandLimitsAreClampedAndDefaulted) {
  // One more than the largest page, so that a page of 2000 shows the clamp and not a lack of rows.
  std::vector<EventAppend> many(2001, event("k", "s"));
  journal.append_batch(many);
  struct Case {
    J limit;  // discarded when it is the sentinel "absent"
    size_t after, session_after, before, tail;
  };
  // A missing limit and an explicit null give the command's default, which differs from command to
  // command. Numbers are clamped to 1 through 2000: 0 and -5 become 1, 5000 becomes 2000 and 3
  // stays.
  const std::vector<Case> cases = {
      {"absent", 500, 500, 1000, 250}, {nullptr, 500, 500, 1000, 250}, {0, 1, 1, 1, 1},
      {-5, 1, 1, 1, 1},                {5000, 2000, 2000, 2000, 2000}, {3, 3, 3, 3, 3},
  };
  for (const auto& c : cases) {
    auto with = [&](J args) {
      // Only the sentinel leaves the key out; a null limit is sent as null.
      if (c.limit != "absent") args["limit"] = c.limit;
      return args;
    };
    SCOPED_TRACE(c.limit.dump());
    EXPECT_EQ(rows.page("core_events_after", with({{"afterSequence", 0}})).size(), c.after);
    EXPECT_EQ(rows.page("core_session_events_after", with({{"sessionId", "s"}, {"afterSequence", 0}})).size(),
              c.session_after);
    // 3000 lies above the last session number, 2001, so the limit alone decides the size of the
    // page.
    EXPECT_EQ(rows.page("core_session_events_before", with({{"sessionId", "s"}, {"beforeSequence", 3000}})).size(),
              c.before);
    EXPECT_EQ(rows.page("core_session_events_tail", with({{"sessionId", "s"}})).size(), c.tail);
  }
  // The before and tail pages keep the newest rows.
  auto tail = rows.page("core_session_events_tail", {{"sessionId", "s"}, {"limit", 2}});
  EXPECT_EQ(session_numbers(tail), (std::vector<std::int64_t>{2000, 2001}));
}

TEST_F(JournalReadersTest, BadArgumentsAreRejectedInDecodingOrderBeforeAnyRead) {
  // A database that cannot be opened: any read would fail differently.
  Rows unreachable(Storage{tmp / "store", Database(tmp / "missing" / "dir" / "db.sqlite3")});
  struct Case {
    std::string command;
    J args;
    std::string message;
  };
  // Two cases have two faults each, to fix the order: a bad afterSequence is reported before a bad
  // limit, and a missing sessionId before a bad afterSequence. 10.0 is refused although it is a
  // whole number, because it is written as a floating point value.
  const std::vector<Case> cases = {
      {"core_events_after", J::object(),
       "invalid args `afterSequence` for command `core_events_after`: command core_events_after missing required key "
       "afterSequence"},
      {"core_events_after", {{"afterSequence", "5"}, {"limit", "x"}},
       "invalid args `afterSequence` for command `core_events_after`: invalid type: string \"5\", expected i64"},
      {"core_session_events_after", {{"afterSequence", "x"}},
       "invalid args `sessionId` for command `core_session_events_after`: command core_session_events_after missing "
       "required key sessionId"},
      {"core_session_events_before", {{"sessionId", "s"}, {"beforeSequence", 10.0}},
       "invalid args `beforeSequence` for command `core_session_events_before`: invalid type: floating point `10.0`, "
       "expected i64"},
      {"core_session_events_tail", {{"sessionId", "s"}, {"limit", 1.5}},
       "invalid args `limit` for command `core_session_events_tail`: invalid type: floating point `1.5`, expected "
       "i64"},
  };
  for (const auto& c : cases) {
    test::PageAnswer a = unreachable.call(c.command, c.args.dump());
    EXPECT_FALSE(a.ok);
    // A rejected argument is answered with a plain JSON string, while a failure of the command
    // itself, further down, is an object with a code.
    EXPECT_EQ(a.body, json::quote(c.message));
  }
  // Well-formed arguments reach the database, whose failure comes back as an AppError.
  test::PageAnswer a = unreachable.call("core_events_after", R"({"afterSequence":0})");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(json::parse_document(a.body).value("code", ""), "internal") << a.body;
}

TEST_F(JournalReadersTest, KindFilterAndItsEmptyListWhichReadsNothing) {
  journal.append_batch({event("approval.requested"), event("other"), event("approval.resolved"),
                        event("approval.requested")});
  auto requested = journal.events_of_kinds_after(0, {"approval.requested"}, 10);
  ASSERT_EQ(requested.size(), 2u);
  EXPECT_LT(requested[0].sequence, requested[1].sequence);
  // The cursor excludes the first request, which leaves the resolved event and the second request.
  EXPECT_EQ(journal.events_of_kinds_after(requested[0].sequence, {"approval.resolved", "approval.requested"}, 10).size(),
            2u);
  // The limit holds for the kinds together, not for each of them.
  EXPECT_EQ(journal.events_of_kinds_after(0, {"approval.resolved", "approval.requested"}, 1).size(), 1u);
  EventJournal unreachable{Database(tmp / "missing" / "dir" / "db.sqlite3")};
  // Connecting to this database would throw, so an empty result shows that an empty list is
  // answered without connecting.
  EXPECT_TRUE(unreachable.events_of_kinds_after(0, {}, 10).empty());
}

TEST_F(JournalReadersTest, DamagedRowsReadAsNullPayloadOrFailThePage) {
  journal.append_batch({event("a"), event("b"), event("c")});
  Connection conn = connect(storage.database.path());
  // Written by SQL, past the journal, to get text that is not JSON into the row.
  conn.execute("UPDATE events SET payload_json = '{oops' WHERE kind = 'b'");
  auto page = journal.events_after(0, 10);
  ASSERT_EQ(page.size(), 3u);
  // The damaged event keeps its place in the page, so a reader can still move its cursor past it.
  EXPECT_TRUE(page[1].payload.is_null());
  EXPECT_EQ(page[2].kind, "c");

  // SQLite keeps text that does not convert to a number as text, even in an integer column, so the
  // row is stored and fails when it is read.
  conn.execute("UPDATE events SET remote_sequence = 'seven' WHERE kind = 'c'");
  EXPECT_THROW(journal.events_after(0, 10), Error);
  // The first two rows are still readable: the page ends before the damaged one, so it is not
  // decoded.
  EXPECT_EQ(journal.events_after(0, 2).size(), 2u);
}

}  // namespace
}  // namespace orvex::storage
