// Paging through the journal: cursors, the page clamps of the page commands and their argument
// rejections, and reads of damaged rows.
#include "storage/journal_commands.h"

#include <gtest/gtest.h>

#include "core/json_reader.h"
#include "storage/storage.h"
#include "support/temp_dir.h"

namespace orvex::storage {
namespace {

EventAppend event(std::string kind, std::optional<std::string> session = std::nullopt) {
  EventAppend a;
  a.kind = std::move(kind);
  a.session_id = std::move(session);
  a.payload = nullptr;
  return a;
}

std::vector<std::int64_t> session_numbers(const nlohmann::ordered_json& page) {
  std::vector<std::int64_t> out;
  for (const auto& e : page) out.push_back(e["sessionSequence"].get<std::int64_t>());
  return out;
}

class JournalReadersTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  Storage storage = Storage::open(tmp / "data");
  EventJournal journal{storage.database};
};

TEST_F(JournalReadersTest, SessionPagesAreAscendingWhicheverWayTheyAreCut) {
  journal.append_batch({event("a", "s"), event("global"), event("b", "s"), event("c", "s"), event("x", "other")});
  using J = nlohmann::json;
  EXPECT_EQ(session_numbers(core_session_events_tail(journal, J{{"sessionId", "s"}, {"limit", 2}})),
            (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(session_numbers(core_session_events_before(journal, J{{"sessionId", "s"}, {"beforeSequence", 3}})),
            (std::vector<std::int64_t>{1, 2}));
  EXPECT_TRUE(core_session_events_before(journal, J{{"sessionId", "s"}, {"beforeSequence", 1}}).empty());
  EXPECT_EQ(session_numbers(core_session_events_after(journal, J{{"sessionId", "s"}, {"afterSequence", 1}})),
            (std::vector<std::int64_t>{2, 3}));
  EXPECT_TRUE(core_session_events_tail(journal, J{{"sessionId", "nobody"}}).empty());
  EXPECT_EQ(journal.session_events_before("s", 100, 1).at(0).kind, "c");

  auto all = core_events_after(journal, J{{"afterSequence", 0}});
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[1]["kind"], "global");
  EXPECT_FALSE(all[1].contains("sessionSequence"));
  EXPECT_TRUE(core_events_after(journal, J{{"afterSequence", all[4]["sequence"]}}).empty());
}

TEST_F(JournalReadersTest, CommandLimitsAreClampedAndDefaulted) {
  std::vector<EventAppend> many(2001, event("k", "s"));
  journal.append_batch(many);
  using J = nlohmann::json;
  struct Case {
    J limit;  // discarded when it is the sentinel "absent"
    size_t after, session_after, before, tail;
  };
  const std::vector<Case> cases = {
      {"absent", 500, 500, 1000, 250}, {nullptr, 500, 500, 1000, 250}, {0, 1, 1, 1, 1},
      {-5, 1, 1, 1, 1},                {5000, 2000, 2000, 2000, 2000}, {3, 3, 3, 3, 3},
  };
  for (const auto& c : cases) {
    auto with = [&](J args) {
      if (c.limit != "absent") args["limit"] = c.limit;
      return args;
    };
    SCOPED_TRACE(c.limit.dump());
    EXPECT_EQ(core_events_after(journal, with({{"afterSequence", 0}})).size(), c.after);
    EXPECT_EQ(core_session_events_after(journal, with({{"sessionId", "s"}, {"afterSequence", 0}})).size(),
              c.session_after);
    EXPECT_EQ(core_session_events_before(journal, with({{"sessionId", "s"}, {"beforeSequence", 3000}})).size(),
              c.before);
    EXPECT_EQ(core_session_events_tail(journal, with({{"sessionId", "s"}})).size(), c.tail);
  }
  // The before and tail pages keep the newest rows.
  auto tail = core_session_events_tail(journal, J{{"sessionId", "s"}, {"limit", 2}});
  EXPECT_EQ(session_numbers(tail), (std::vector<std::int64_t>{2000, 2001}));
}

TEST_F(JournalReadersTest, BadArgumentsAreRejectedInDecodingOrderBeforeAnyRead) {
  // A journal whose database cannot be opened: any read would fail differently.
  EventJournal unreachable{Database(tmp / "missing" / "dir" / "db.sqlite3")};
  using J = nlohmann::json;
  struct Case {
    std::function<nlohmann::ordered_json()> call;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[&] { return core_events_after(unreachable, J::object()); },
       "invalid args `afterSequence` for command `core_events_after`: command core_events_after missing required key "
       "afterSequence"},
      {[&] { return core_events_after(unreachable, J{{"afterSequence", "5"}}); },
       "invalid args `afterSequence` for command `core_events_after`: invalid type: string \"5\", expected i64"},
      {[&] { return core_session_events_after(unreachable, J{{"afterSequence", "x"}}); },
       "invalid args `sessionId` for command `core_session_events_after`: command core_session_events_after missing "
       "required key sessionId"},
      {[&] { return core_session_events_tail(unreachable, J{{"sessionId", "s"}, {"limit", 1.5}}); },
       "invalid args `limit` for command `core_session_events_tail`: invalid type: floating point `1.5`, expected "
       "i64"},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.message;
    } catch (const Error& e) {
      EXPECT_TRUE(error_is<json::ArgumentRejected>(e));
      EXPECT_EQ(e.message(), c.message);
    }
  }
  EXPECT_THROW(core_events_after(unreachable, J{{"afterSequence", 0}}), Error);
}

TEST_F(JournalReadersTest, KindFilterAndItsEmptyListWhichReadsNothing) {
  journal.append_batch({event("approval.requested"), event("other"), event("approval.resolved"),
                        event("approval.requested")});
  auto requested = journal.events_of_kinds_after(0, {"approval.requested"}, 10);
  ASSERT_EQ(requested.size(), 2u);
  EXPECT_LT(requested[0].sequence, requested[1].sequence);
  EXPECT_EQ(journal.events_of_kinds_after(requested[0].sequence, {"approval.resolved", "approval.requested"}, 10).size(),
            2u);
  EXPECT_EQ(journal.events_of_kinds_after(0, {"approval.resolved", "approval.requested"}, 1).size(), 1u);
  EventJournal unreachable{Database(tmp / "missing" / "dir" / "db.sqlite3")};
  EXPECT_TRUE(unreachable.events_of_kinds_after(0, {}, 10).empty());
}

TEST_F(JournalReadersTest, DamagedRowsReadAsNullPayloadOrFailThePage) {
  journal.append_batch({event("a"), event("b"), event("c")});
  Connection conn = connect(storage.database.path());
  conn.execute("UPDATE events SET payload_json = '{oops' WHERE kind = 'b'");
  auto page = journal.events_after(0, 10);
  ASSERT_EQ(page.size(), 3u);
  EXPECT_TRUE(page[1].payload.is_null());
  EXPECT_EQ(page[2].kind, "c");

  conn.execute("UPDATE events SET remote_sequence = 'seven' WHERE kind = 'c'");
  EXPECT_THROW(journal.events_after(0, 10), Error);
  EXPECT_EQ(journal.events_after(0, 2).size(), 2u);
}

}  // namespace
}  // namespace orvex::storage
