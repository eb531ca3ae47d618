// Diagnostics as journal rows: the batch append, the head and summary, the compiled search and
// its filters, reads by sequence, damaged rows, trimming by age and count, and grouping by code.
#include "diagnostics/store.h"

#include <gtest/gtest.h>

#include "journal_fixture.h"
#include "storage/journal.h"
#include "support/errors.h"
#include "support/temp_dir.h"

namespace orvex::diagnostics {
namespace {

using namespace std::chrono_literals;
using test::diagnostic;
using test::JournalFixture;
using test::sequences_of;

struct Row {
  std::string source;
  std::optional<std::string> session_id;
  std::optional<std::string> command_id;
  std::string created_at;
  std::string kind;
};

Row row_of(const storage::Database& database, std::int64_t sequence) {
  return database.run([&](storage::Connection& conn) {
    storage::Statement stmt =
        conn.prepare("SELECT source, session_id, command_id, created_at, kind FROM events WHERE sequence = ?1");
    stmt.bind(1, sequence);
    EXPECT_TRUE(stmt.step());
    return Row{stmt.column<std::string>(0), stmt.column<std::optional<std::string>>(1),
               stmt.column<std::optional<std::string>>(2), stmt.column<std::string>(3), stmt.column<std::string>(4)};
  });
}

// Journals an event of another kind, as any other service does.
std::int64_t put_other(const storage::Database& database, std::string kind, std::string created_at) {
  storage::EventAppend append;
  append.kind = std::move(kind);
  append.created_at = std::move(created_at);
  append.payload = {{"x", 1}};
  return storage::EventJournal(database).append(append).sequence;
}

TEST(DiagnosticStore, AppendsABatchAsSystemRowsInOrder) {
  JournalFixture journal;
  std::vector<DiagnosticEvent> events = {diagnostic("a"), diagnostic("b"), diagnostic("c")};
  events[1].correlation.command_id = "cmd_1";
  std::vector<DiagnosticRecord> records = journal.store().append_batch(events);

  ASSERT_EQ(records.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(records[i].event, events[i]);
    if (i > 0) {
      EXPECT_GT(records[i].sequence, records[i - 1].sequence);
    }
    Row row = row_of(journal.database(), records[i].sequence);
    EXPECT_EQ(row.kind, "diagnostic.event");
    EXPECT_EQ(row.source, "system");
    EXPECT_EQ(row.session_id, std::nullopt);
    EXPECT_EQ(row.created_at, events[i].timestamp);
    EXPECT_EQ(row.command_id, i == 1 ? std::optional<std::string>("cmd_1") : std::nullopt);
  }

  // An empty batch opens nothing: not even a database that cannot be opened.
  orvex::test::TempDir nowhere;
  DiagnosticStore unopenable(storage::Database(nowhere.path() / "missing" / "db.sqlite3"));
  EXPECT_TRUE(unopenable.append_batch({}).empty());
  EXPECT_TRUE(unopenable.load_by_sequences({}).empty());
}

TEST(DiagnosticStore, ABatchWithAKnownEventIdLeavesNoRow) {
  JournalFixture journal;
  DiagnosticEvent first = diagnostic("a");
  journal.put({first});
  std::vector<DiagnosticEvent> batch = {diagnostic("b"), first, diagnostic("c")};
  EXPECT_NE(orvex::test::error_message([&] { journal.store().append_batch(batch); }), orvex::test::kNoError);
  EXPECT_EQ(journal.store().summary().count, 1);
}

TEST(DiagnosticStore, HeadAndSummaryCountOnlyDiagnostics) {
  JournalFixture journal;
  put_other(journal.database(), "run.started", test::ago(1h));
  EXPECT_EQ(journal.store().head_sequence(), 0);
  JournalSummary empty = journal.store().summary();
  EXPECT_EQ(empty.count, 0);
  EXPECT_EQ(empty.oldest, std::nullopt);

  DiagnosticEvent older = diagnostic("a", Severity::error, 2h);
  DiagnosticEvent newer = diagnostic("b", Severity::error, 1h);
  std::vector<std::int64_t> sequences = journal.put({newer, older});
  put_other(journal.database(), "run.started", test::ago(3h));
  EXPECT_EQ(journal.store().head_sequence(), sequences[1]);
  JournalSummary summary = journal.store().summary();
  EXPECT_EQ(summary.count, 2);
  EXPECT_EQ(summary.oldest, older.timestamp);
}

TEST(DiagnosticStore, CompilesPlaceholdersInTheOrderTheirParametersAreAdded) {
  const time::Instant now = time::parse_rfc3339("2026-03-01T12:00:00+00:00");
  DiagnosticQuery plain;
  CompiledSql sql = compile_sql(plain, now);
  EXPECT_EQ(sql.sql,
            "SELECT sequence, payload_json FROM events\n"
            "WHERE kind = 'diagnostic.event' AND created_at >= ?1\n"
            "ORDER BY sequence DESC\nLIMIT ?2");
  EXPECT_EQ(sql.params, (std::vector<SqlParam>{std::string("2026-03-01T11:00:00+00:00"), std::int64_t{100}}));

  DiagnosticQuery full;
  full.since = 2h;
  full.until = 30min;
  full.cursor = 100;
  full.components = {"mcp", "renderer"};
  full.severities = {Severity::warn, Severity::error};
  full.codes = {"c1"};
  full.events = {"e.one"};
  full.correlation.session_id = "ses_1";
  full.correlation.trace_id = "tr_1";
  full.limit = 7;
  sql = compile_sql(full, now);
  EXPECT_EQ(sql.sql,
            "SELECT sequence, payload_json FROM events\n"
            "WHERE kind = 'diagnostic.event' AND created_at >= ?1 AND created_at < ?2 AND sequence < ?3"
            " AND json_extract(payload_json, '$.component') IN (?4,?5)"
            " AND json_extract(payload_json, '$.severity') IN (?6,?7)"
            " AND json_extract(payload_json, '$.code') IN (?8)"
            " AND json_extract(payload_json, '$.event') IN (?9)"
            " AND json_extract(payload_json, '$.session_id') = ?10"
            " AND json_extract(payload_json, '$.trace_id') = ?11\n"
            "ORDER BY sequence DESC\nLIMIT ?12");
  EXPECT_EQ(sql.params, (std::vector<SqlParam>{std::string("2026-03-01T10:00:00+00:00"),
                                               std::string("2026-03-01T11:30:00+00:00"), std::int64_t{100},
                                               std::string("mcp"), std::string("renderer"), std::string("warn"),
                                               std::string("error"), std::string("c1"), std::string("e.one"),
                                               std::string("ses_1"), std::string("tr_1"), std::int64_t{7}}));
}

TEST(DiagnosticStore, SearchAppliesEveryFilterNewestFirst) {
  JournalFixture journal;
  std::vector<DiagnosticEvent> events = {
      diagnostic("a", Severity::error, 10min),                      // 0
      diagnostic("b", Severity::warn, 20min, "renderer"),           // 1
      diagnostic("a", Severity::info, 30min),                       // 2
      test::correlated("c", "ses_1", "turn_1", Severity::error),    // 3
      diagnostic("a", Severity::error, 90min),                      // 4: outside the default hour
      diagnostic("d", Severity::debug, 5min, "storage"),            // 5
  };
  std::vector<std::int64_t> seq = journal.put(events);
  put_other(journal.database(), "run.started", test::ago(1min));

  struct Case {
    nlohmann::json request;
    std::vector<std::size_t> expected;  // indexes into `events`, newest sequence first
  };
  const std::vector<Case> cases = {
      {nullptr, {5, 3, 2, 1, 0}},
      {{{"since", "2h"}}, {5, 4, 3, 2, 1, 0}},
      {{{"since", "2h"}, {"until", "15m"}}, {4, 2, 1}},
      {{{"code", "a"}}, {2, 0}},
      {{{"severity", {"error", "warning"}}}, {3, 1, 0}},
      {{{"component", "renderer"}}, {1}},
      {{{"scope", "storage"}}, {5}},
      {{{"event", "mcp.request.failed"}, {"component", "mcp"}}, {3, 2, 0}},
      {{{"session_id", "ses_1"}}, {3}},
      {{{"turn_id", "turn_2"}}, {}},
      {{{"limit", 2}}, {5, 3}},
      {{{"cursor", seq[3]}}, {2, 1, 0}},
  };
  for (const Case& c : cases) {
    std::vector<std::int64_t> expected;
    for (std::size_t index : c.expected) expected.push_back(seq[index]);
    EXPECT_EQ(sequences_of(journal.store().search(query::parse(c.request), time::now())), expected) << c.request;
  }
}

TEST(DiagnosticStore, ReadersSkipRowsThatAreNotDiagnostics) {
  JournalFixture journal;
  std::vector<std::int64_t> good = journal.put({diagnostic("a")});
  // Rows of the kind whose payload is not a diagnostic. (The database's indexes over the
  // payload of diagnostic rows refuse a payload that is not JSON at all.)
  storage::EventAppend foreign;
  foreign.kind = "diagnostic.event";
  foreign.created_at = test::ago(1min);
  foreign.payload = {{"schema", "something.else"}};
  const std::int64_t not_diagnostic = storage::EventJournal(journal.database()).append(foreign).sequence;
  foreign.payload = nlohmann::json::array({1, 2});
  const std::int64_t not_object = storage::EventJournal(journal.database()).append(foreign).sequence;
  std::vector<std::int64_t> later = journal.put({diagnostic("b")});

  const std::vector<std::int64_t> expected_desc = {later[0], good[0]};
  EXPECT_EQ(sequences_of(journal.store().search(DiagnosticQuery{}, time::now())), expected_desc);
  EXPECT_EQ(sequences_of(journal.store().load_by_sequences({good[0], not_diagnostic, not_object, later[0]})),
            expected_desc);
  EXPECT_EQ(sequences_of(journal.store().records_after(0, 500)), (std::vector<std::int64_t>{good[0], later[0]}));
  EXPECT_EQ(sequences_of(journal.store().records_after(good[0], 1)), std::vector<std::int64_t>{})
      << "the page of one row after the first holds only a damaged row";
}

TEST(DiagnosticStore, LoadsBySequenceNewestFirstLeavingOutWhatIsGone) {
  JournalFixture journal;
  std::vector<std::int64_t> seq = journal.put({diagnostic("a"), diagnostic("b"), diagnostic("c")});
  const std::int64_t other = put_other(journal.database(), "run.started", test::ago(1min));
  EXPECT_EQ(sequences_of(journal.store().load_by_sequences({seq[0], seq[2], seq[1], other, 999999})),
            (std::vector<std::int64_t>{seq[2], seq[1], seq[0]}));
}

TEST(DiagnosticStore, TrimsByAgeThenByCountAndLeavesOtherKinds) {
  JournalFixture journal;
  const time::Instant now = time::now();
  auto at = [&](std::chrono::seconds age) {
    DiagnosticInput input = DiagnosticInput::make(Severity::warn, "mcp", "e", "c", "m");
    input.timestamp = time::format_rfc3339(time::Instant{now.seconds - age.count(), now.nanos});
    return validate(std::move(input));
  };
  const std::int64_t old_other = put_other(journal.database(), "run.started", "2020-01-01T00:00:00+00:00");
  std::vector<std::int64_t> aged = journal.put({at(kJournalMaxAge + 1s), at(kJournalMaxAge - 24h)});

  EXPECT_EQ(journal.store().trim(kJournalMaxAge, kJournalMaxRows, now), 1);
  EXPECT_EQ(sequences_of(journal.store().records_after(0, 10)), std::vector<std::int64_t>{aged[1]});

  // Eight recent rows with room for three: the five oldest go; with room for all, none.
  std::vector<DiagnosticEvent> recent;
  for (int i = 0; i < 8; ++i) recent.push_back(at(1min));
  std::vector<std::int64_t> seq = journal.put(recent);
  EXPECT_EQ(journal.store().trim(kJournalMaxAge, 9, now), 0);
  EXPECT_EQ(journal.store().trim(kJournalMaxAge, 3, now), 6) << "the 29-day-old row and the five oldest recent ones";
  EXPECT_EQ(sequences_of(journal.store().records_after(0, 10)), (std::vector<std::int64_t>{seq[5], seq[6], seq[7]}));
  EXPECT_EQ(row_of(journal.database(), old_other).kind, "run.started");
}

TEST(DiagnosticStore, GroupsByCodeInOrderOfFirstAppearance) {
  auto record = [](std::string code, Severity severity, std::string timestamp, std::string component) {
    DiagnosticRecord r;
    r.event = diagnostic(std::move(code), severity, 1min, std::move(component));
    r.event.timestamp = std::move(timestamp);
    return r;
  };
  // Newest first, as the readers pass them.
  std::vector<DiagnosticRecord> records = {
      record("b", Severity::info, "2026-01-01T00:00:05+00:00", "storage"),
      record("a", Severity::info, "2026-01-01T00:00:04+00:00", "renderer"),
      record("a", Severity::error, "2026-01-01T00:00:01+00:00", "mcp"),
      record("a", Severity::warn, "2026-01-01T00:00:03+00:00", "mcp"),
  };
  nlohmann::json groups = group_by_code(records);
  EXPECT_EQ(groups, nlohmann::json::parse(R"([
    {"code":"b","count":1,"severity":"info","component":"storage","message":"request failed",
     "first_seen":"2026-01-01T00:00:05+00:00"},
    {"code":"a","count":3,"severity":"error","component":"renderer","message":"request failed",
     "first_seen":"2026-01-01T00:00:01+00:00"}])"));
  EXPECT_EQ(group_by_code({}), nlohmann::json::array());
}

}  // namespace
}  // namespace orvex::diagnostics
