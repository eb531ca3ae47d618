/*
 * Follows a trace query from JSON text to a stored snapshot. The early tests need no database:
 * parse_query checks the shape, compile turns the result into SQL with bound values, and
 * written_form gives the normalized JSON that goes into the result digest. The later tests fill
 * trace_index directly, run queries through the store and read the snapshots back. A snapshot id
 * depends on the written form and the matching ids, so two queries with equal SQL can still have
 * different ids.
 */
#include <gtest/gtest.h>

#include "core/digest.h"
#include "core/json.h"
#include "data/trace_query.h"
#include "store_fixture.h"
#include "support/errors.h"

namespace orvex::data {
namespace {

using test::error_chain;
using test::error_message;

// The start of every compiled statement. Harness and search_text can be filtered on but are not
// returned, so they are absent here.
const std::string kSelect =
    "SELECT trace_digest, model, provider, benchmark, task_id, lifecycle_status, capture_status, reward, cost_usd, "
    "event_count, tool_call_count, error_count, duration_ms, started_at, has_media, has_evidence FROM trace_index";

// Runs both stages, so an error may come from parsing or from compiling. Tests that need the parse
// error alone call parse_query themselves.
CompiledQuery compile(std::string_view text) { return parse_query(json::parse_value(text)).compile(); }

TEST(TraceQueryCompile, WorkedExample) {
  // The text is trimmed to "loop" and then wrapped in percent signs for LIKE, true is bound as 1,
  // and a sort term without a direction becomes DESC. The digest is added as a last sort key so
  // that equal rewards have a fixed order.
  CompiledQuery q = compile(R"({"text": " loop ", "where": {"model": ["m1", "m2"], "hasMedia": true,
      "reward": {"gte": 0.5}}, "orderBy": [{"field": "reward"}], "limit": 20})");
  EXPECT_EQ(q.sql, kSelect +
                       " WHERE search_text LIKE ? AND model IN (?, ?) AND has_media = ? AND reward >= ? "
                       "ORDER BY reward DESC, trace_digest ASC LIMIT ?");
  // Values must follow the order of the placeholders, with the limit last.
  EXPECT_EQ(q.params, (std::vector<SqlValue>{std::string("%loop%"), std::string("m1"), std::string("m2"),
                                             std::int64_t{1}, 0.5, std::int64_t{20}}));
  EXPECT_EQ(q.limit, 20);
}

TEST(TraceQueryCompile, EmptyQueryAndEveryFilterInItsOrder) {
  CompiledQuery q = compile("{}");
  EXPECT_EQ(q.sql, kSelect + " ORDER BY started_at DESC, trace_digest ASC LIMIT ?");
  EXPECT_EQ(q.params, (std::vector<SqlValue>{std::int64_t{200}}));

  // The filters are written in nearly the reverse of the expected order, which shows that the SQL
  // order is fixed and does not follow the JSON.
  q = compile(R"({"where": {"started": {"before": "b", "after": "a"}, "reward": {"lte": 2, "gte": 1},
      "hasMedia": false, "hasEvidence": false, "captureStatus": ["c"], "lifecycleStatus": ["l"], "taskId": ["t"],
      "benchmark": ["b"], "harness": ["h"], "provider": ["p"], "model": ["a", "a"], "traceDigests": ["d"]}})");
  EXPECT_EQ(q.sql, kSelect +
                       " WHERE trace_digest IN (?) AND model IN (?, ?) AND provider IN (?) AND harness IN (?) AND "
                       "benchmark IN (?) AND task_id IN (?) AND lifecycle_status IN (?) AND capture_status IN (?) AND "
                       "has_evidence = ? AND has_media = ? AND reward >= ? AND reward <= ? AND started_at >= ? AND "
                       "started_at <= ? ORDER BY started_at DESC, trace_digest ASC LIMIT ?");
  // The repeated model "a" is kept and bound twice. False is a real condition bound as 0, not a
  // missing filter. The bounds 1 and 2 must be doubles, because a variant compares unequal when it
  // holds another type, even for the same number.
  EXPECT_EQ(q.params, (std::vector<SqlValue>{std::string("d"), std::string("a"), std::string("a"), std::string("p"),
                                             std::string("h"), std::string("b"), std::string("t"), std::string("l"),
                                             std::string("c"), std::int64_t{0}, std::int64_t{0}, 1.0, 2.0,
                                             std::string("a"), std::string("b"), std::int64_t{200}}));
}

TEST(TraceQueryCompile, NoConditionFromEmptyParts) {
  // An empty list must drop its condition instead of producing "IN ()", and text made of blanks is
  // empty once trimmed.
  for (const char* text :
       {R"({"where": {}})", R"({"where": {"model": []}})", R"({"text": "   "})", R"({"where": null})"}) {
    EXPECT_EQ(compile(text).sql, kSelect + " ORDER BY started_at DESC, trace_digest ASC LIMIT ?") << text;
  }
}

TEST(TraceQueryCompile, LimitsAndSortTerms) {
  struct Case {
    const char* query;
    std::int64_t limit;
    const char* order;
  };
  // Limits are clamped to 1 through 200: -5 becomes 1, 201 becomes 200, and null means the default
  // of 200. The last case uses the positional form, an array in the order text, where, orderBy,
  // limit, with a sort term also written as a field and direction pair.
  const Case cases[] = {
      {R"({"limit": 0})", 1, "started_at DESC"},
      {R"({"limit": -5})", 1, "started_at DESC"},
      {R"({"limit": 201})", 200, "started_at DESC"},
      {R"({"limit": 37})", 37, "started_at DESC"},
      {R"({"limit": null})", 200, "started_at DESC"},
      {R"({"orderBy": [{"field": "reward", "direction": "ASC"}]})", 200, "reward ASC"},
      {R"({"orderBy": [{"field": "reward"}]})", 200, "reward DESC"},
      {R"({"orderBy": [{"field": "cost_usd", "direction": "Asc"}, {"field": "error_count"}]})", 200,
       "cost_usd ASC, error_count DESC"},
      {R"([null, null, [["duration_ms", "asc"]], 3])", 3, "duration_ms ASC"},
  };
  for (const Case& c : cases) {
    CompiledQuery q = compile(c.query);
    EXPECT_EQ(q.limit, c.limit) << c.query;
    // The clamped limit has to reach the bound values too, not just the limit field. std::get
    // throws if the last value is not an integer.
    EXPECT_EQ(std::get<std::int64_t>(q.params.back()), c.limit) << c.query;
    EXPECT_TRUE(q.sql.ends_with(" ORDER BY " + std::string(c.order) + ", trace_digest ASC LIMIT ?")) << q.sql;
  }
}

TEST(TraceQueryCompile, RefusalsInTheirOrder) {
  // One character over the bound of 200.
  const std::string long_text(201, 'x');
  struct Case {
    std::string query;
    std::string message;
  };
  // Sort fields use column names, so cost_usd works while costUsd does not. They go into the SQL
  // as text and cannot be bound, so a name outside the known set is refused. Where two parts are
  // bad, the messages show the order of checks: text length, then field, then direction. The
  // direction is lower-cased first, so "Up" is reported as "up".
  const Case cases[] = {
      {R"({"orderBy": [{"field": "costUsd"}]})", "`costUsd` is not an orderable trace field"},
      {R"({"orderBy": [{"field": "model"}]})", "`model` is not an orderable trace field"},
      {R"({"orderBy": [{"field": "reward", "direction": "Up"}]})", "`up` is not a sort direction"},
      {R"({"orderBy": [{"field": "bad", "direction": "bad"}]})", "`bad` is not an orderable trace field"},
      {R"({"orderBy": [{"field": "reward; DROP TABLE traces"}]})",
       "`reward; DROP TABLE traces` is not an orderable trace field"},
      {R"({"text": ")" + long_text + R"(", "orderBy": [{"field": "bad"}]})",
       "text search is limited to 200 characters"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_message([&] { compile(c.query); }), c.message) << c.query;

  // The bound counts characters after stripping blanks.
  EXPECT_NO_THROW(compile(R"({"text": "  )" + std::string(200, 'x') + R"(  "})"));
  // Each accented letter takes two bytes in UTF-8, so this text has 200 characters in 400 bytes. A
  // bound counted in bytes would refuse it.
  std::string accented;
  for (int i = 0; i < 200; ++i) accented += "é";
  EXPECT_NO_THROW(compile(R"({"text": ")" + accented + R"("})"));
}

TEST(TraceQueryParse, DecodingFaultsAreRejectedWithTheCauseKept) {
  // The large limit is one more than the highest signed 64-bit value. A null orderBy is refused
  // although text, where and limit accept null, and so is a null model list. The long array has
  // five elements where four are allowed.
  for (const char* text : {R"({"limit": 10.5})",
                           R"({"limit": "10"})",
                           R"({"limit": 9223372036854775808})",
                           R"({"text": 5})",
                           R"({"orderBy": null})",
                           R"({"orderBy": [null]})",
                           R"({"orderBy": [{"direction": "asc"}]})",
                           R"({"orderBy": [[]]})",
                           R"({"orderBy": [{"field": "reward", "direction": null}]})",
                           R"({"where": {"reward": {"gt": 1}}})",
                           R"({"where": {"reward": {"gte": "1"}}})",
                           R"({"where": "x"})",
                           R"({"where": {"hasMedia": 1}})",
                           R"({"where": {"model": null}})",
                           R"({"where": {"model": [1]}})",
                           R"({"limt": 5})",
                           R"([null, null, [], 5, 6])",
                           "null",
                           "5",
                           R"("q")"}) {
    EXPECT_EQ(error_message([&] { parse_query(json::parse_value(text)); }), "query rejected") << text;
  }
  // The outer message is the same for every decoding fault; the detail is found in the chained
  // cause, which must be kept.
  EXPECT_EQ(error_chain([] { parse_query(json::parse_value(R"({"limt": 5})")); }),
            "query rejected: unknown field `limt`, expected one of `text`, `where`, `orderBy`, `limit`");
}

TEST(TraceQueryWrittenForm, KeepsWhatWasSentAndDropsWhatWasNot) {
  auto written = [](std::string_view text) {
    return json::canonical(parse_query(json::parse_value(text)).written_form(), false);
  };
  EXPECT_EQ(written("{}"), "{}");
  // Null parts and an empty sort list disappear, so this query has the same written form as an
  // empty one.
  EXPECT_EQ(written(R"({"text": null, "where": null, "orderBy": [], "limit": null})"), "{}");
  // An empty where object is kept. It compiles to the same SQL as no where at all but gives a
  // different written form, and so a different snapshot id.
  EXPECT_EQ(written(R"({"where": {}})"), R"({"where":{}})");
  // The written form keeps the request as sent: the limit stays 500, the text keeps its blanks and
  // "DESC" its capitals. A missing direction is filled in as "desc", and the bound 1 becomes 1.0.
  // The unknown field "x" passes because field names are checked when compiling, not when parsing.
  EXPECT_EQ(
      written(R"({"text": " a ", "limit": 500, "orderBy": [{"field": "reward", "direction": "DESC"}, {"field": "x"}],
      "where": {"model": [], "provider": ["p"], "hasMedia": null, "reward": {"gte": 1, "lte": null}, "started": {}}})"),
      R"({"limit":500,"orderBy":[{"direction":"DESC","field":"reward"},{"direction":"desc","field":"x"}],)"
      R"("text":" a ","where":{"provider":["p"],"reward":{"gte":1.0},"started":{}}})");
}

TEST(TraceQueryDigest, DigestCoversSchemaWrittenFormAndEachIdAfterAZeroByte) {
  nlohmann::json written = parse_query(json::parse_value(R"({"where": {"reward": {"gte": 1}}})")).written_form();
  // The schema name and the written form are joined with nothing between them.
  std::string expected_input = std::string("orvex.trace-query-result.v1") + R"({"where":{"reward":{"gte":1.0}}})";
  EXPECT_EQ(result_digest(written, {}), "sha256:" + sha256_hex(expected_input));
  // The explicit length of 4 is needed because the text contains zero bytes. Without it the string
  // would end at the first one and add nothing.
  expected_input += std::string("\0a\0b", 4);
  std::string digest = result_digest(written, {"a", "b"});
  EXPECT_EQ(digest, "sha256:" + sha256_hex(expected_input));
  // Skips the seven characters of "sha256:" and takes the next 32 hex digits.
  EXPECT_EQ(snapshot_id(digest), "trace_query_" + digest.substr(7, 32));
  // A repeated prefix is removed completely, and a digest shorter than 32 characters is used
  // whole.
  EXPECT_EQ(snapshot_id("sha256:sha256:abc"), "trace_query_abc");
}

// ---- execution and snapshots ------------------------------------------------------------------

class TraceQueryRunTest : public testing::StoreTest {
 protected:
  // Columns not named in the insert keep their table defaults; the row JSON checked below shows 0
  // for the error and tool call counts and null for the provider.
  void add_index(const std::string& digest, std::optional<double> reward, const std::string& started_at,
                 std::int64_t has_media = 0, const std::string& search = "") {
    exec(
        "INSERT INTO trace_index (trace_digest, projector_version, model, reward, started_at, has_media, "
        "search_text, event_count) VALUES (?1, 'v', 'm', ?2, ?3, ?4, ?5, 3)",
        digest, reward, started_at, has_media, search);
  }
  // The query time is passed in, so tests can set queried_at and show that it has no part in the
  // snapshot id.
  QuerySnapshot run(std::string_view query, const std::string& at = "2024-05-01T00:00:00+00:00") {
    return store_.query_traces(parse_query(json::parse_value(query)), at);
  }
};

TEST_F(TraceQueryRunTest, MatchingNothingStillStoresASnapshot) {
  QuerySnapshot s = run("{}");
  EXPECT_TRUE(s.result_ids.empty());
  EXPECT_EQ(s.result_count, 0);
  EXPECT_FALSE(s.truncated);
  EXPECT_EQ(json::dump_compact(s.facets), R"({"rows":[]})");
  // With no matching ids, the digest covers just the schema name followed by the written form
  // "{}".
  EXPECT_EQ(s.result_digest, "sha256:" + sha256_hex("orvex.trace-query-result.v1{}"));
  EXPECT_EQ(store_.query_snapshot(s.snapshot_id), s);
}

TEST_F(TraceQueryRunTest, RowsAreSortedMapsAndTheSnapshotIsStableAcrossRuns) {
  // has_media is stored as 2 on purpose: any nonzero value must read as true in the row JSON.
  add_index("d1", 0.5, "2024-01-01", 2, "alpha a_c");
  add_index("d2", 1, "2024-01-02", 0, "abc");
  add_index("d3", std::nullopt, "2024-01-03");

  // The underscore in the text is a LIKE wildcard for one character, so "a_c" finds both "alpha
  // a_c" and "abc". The third row has empty search text and does not match.
  QuerySnapshot first = run(R"({"text": "a_c", "orderBy": [{"field": "reward", "direction": "asc"}]})", "T1");
  EXPECT_EQ(first.result_ids, (std::vector<std::string>{"d1", "d2"}));
  EXPECT_EQ(json::dump_compact(first.facets["rows"][0]),
            R"({"benchmark":null,"captureStatus":null,"costUsd":null,"durationMs":null,"errorCount":0,)"
            R"("eventCount":3,"hasEvidence":false,"hasMedia":true,"lifecycleStatus":null,"model":"m",)"
            R"("provider":null,"reward":0.5,"startedAt":"2024-01-01","taskId":null,"toolCallCount":0,)"
            R"("traceDigest":"d1"})");
  EXPECT_EQ(first.facets["rows"][1]["reward"].get<double>(), 1.0);

  QuerySnapshot second = run(R"({"text": "a_c", "orderBy": [{"field": "reward", "direction": "asc"}]})", "T2");
  EXPECT_EQ(second.snapshot_id, first.snapshot_id);
  EXPECT_EQ(second.result_digest, first.result_digest);
  // The returned snapshot carries the time of this run, while the stored row is left alone and
  // still says T1 when it is read back.
  EXPECT_EQ(second.queried_at, "T2");
  EXPECT_EQ(query<std::int64_t>("SELECT COUNT(*) FROM query_snapshots"), 1);
  EXPECT_EQ(store_.query_snapshot(first.snapshot_id).queried_at, "T1");

  // A different written form is a different snapshot even with the same rows.
  QuerySnapshot upper = run(R"({"text": "a_c", "orderBy": [{"field": "reward", "direction": "ASC"}]})");
  // Both directions sort the same way, but the written form keeps the capitals, and that changes
  // the id.
  EXPECT_EQ(upper.result_ids, first.result_ids);
  EXPECT_NE(upper.snapshot_id, first.snapshot_id);
}

TEST_F(TraceQueryRunTest, TruncatedWhenTheRowsFillTheLimit) {
  // Digest d0 starts on 2024-01-01 and d4 on 2024-01-05, so d1 is the row for 2024-01-02 used in
  // the range check.
  for (int i = 0; i < 5; ++i) add_index("d" + std::to_string(i), i, "2024-01-0" + std::to_string(i + 1));
  // The flag compares the number of rows with the limit. Five rows at a limit of 5 set it even
  // though no sixth row exists, while a limit of 6 leaves it clear.
  EXPECT_TRUE(run(R"({"limit": 5})").truncated);
  EXPECT_FALSE(run(R"({"limit": 6})").truncated);
  EXPECT_FALSE(run("{}").truncated);
  // Both queries run with a limit of 200 and find the same rows, but the written form keeps 500
  // for the first, so the ids differ.
  QuerySnapshot a = run(R"({"limit": 500})");
  QuerySnapshot b = run(R"({"limit": 200})");
  EXPECT_EQ(a.result_ids, b.result_ids);
  EXPECT_NE(a.snapshot_id, b.snapshot_id);
  // Both bounds of a started range are inclusive.
  EXPECT_EQ(run(R"({"where": {"started": {"after": "2024-01-02", "before": "2024-01-02"}}})").result_ids,
            (std::vector<std::string>{"d1"}));
}

TEST_F(TraceQueryRunTest, LookupsOfMissingAndDamagedSnapshots) {
  EXPECT_EQ(error_message([&] { store_.query_snapshot("trace_query_nope"); }), "query snapshot not found: trace_query_nope");
  // Written directly to get a row with JSON that cannot be parsed and a truncated value other than
  // 0 or 1.
  exec(
      "INSERT INTO query_snapshots (snapshot_id, domain, query_schema_version, query_ast, result_ids, result_count, "
      "facets, result_digest, queried_at, truncated) VALUES ('s1', 'traces', 'v', 'not json', '[1,', 2, '{', 'd', 'q', "
      "3)");
  // Damaged JSON does not make the lookup fail: the objects read as null and the id list as empty.
  // The count comes from its own column, so it stays 2 although no ids could be read.
  QuerySnapshot s = store_.query_snapshot("s1");
  EXPECT_TRUE(s.query_ast.is_null());
  EXPECT_TRUE(s.facets.is_null());
  EXPECT_TRUE(s.result_ids.empty());
  EXPECT_EQ(s.result_count, 2);
  EXPECT_TRUE(s.truncated);
  // The version comes from the code and not from the row, which holds 'v'.
  EXPECT_EQ(s.schema_version, "orvex.trace-query-result.v1");
}

TEST_F(TraceQueryRunTest, FailedCompilationTouchesNothing) {
  // The sort field is refused while compiling, before any snapshot is written, so the table must
  // still be empty.
  EXPECT_THROW(run(R"({"orderBy": [{"field": "model"}]})"), Error);
  EXPECT_EQ(query<std::int64_t>("SELECT COUNT(*) FROM query_snapshots"), 0);
}

}  // namespace
}  // namespace orvex::data
