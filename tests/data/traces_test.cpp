/*
 * Checks how the store reads back traces and usage records: their order, lookup keys, JSON shape,
 * limits and the handling of bad stored values. Rows are inserted with plain SQL, which lets the
 * tests store values such as broken JSON or text in a number column. Traces are strict, so one bad
 * row makes the whole listing fail. Usage entries fill gaps instead, counting missing tokens as
 * zero and choosing between two cost columns.
 */
#include <gtest/gtest.h>

#include "core/json.h"
#include "data/traces.h"
#include "data/usage.h"
#include "store_fixture.h"
#include "support/errors.h"

namespace orvex::data {
namespace {

using test::error_message;

class TracesTest : public testing::StoreTest {
 protected:
  // Columns not named in the insert, such as reward and path, stay null. The id is bound once and
  // used twice, which gives the title "title t1" for id t1.
  void add_trace(const std::string& id, const std::string& digest, const std::string& created_at,
                 const std::string& metrics = "[]", const std::string& metadata = "{}") {
    exec(
        "INSERT INTO traces (id, digest, title, source, metrics_json, metadata_json, created_at) "
        "VALUES (?1, ?2, 'title ' || ?1, 'import', ?3, ?4, ?5)",
        id, digest, metrics, metadata, created_at);
  }
  std::vector<std::string> listed_ids() {
    std::vector<std::string> ids;
    for (const TraceRecord& r : store_.list_traces()) ids.push_back(r.id);
    return ids;
  }
};

TEST_F(TracesTest, FreshStoreHasNothingToListOrCount) {
  EXPECT_TRUE(store_.list_traces().empty());
  EXPECT_EQ(store_.counts(), (DataCounts{0, 0, 0}));
  EXPECT_EQ(json::dump_compact(nlohmann::ordered_json(store_.counts())), R"({"containers":0,"traces":0,"usage":0})");
  EXPECT_TRUE(store_.list_usage(100).empty());
}

TEST_F(TracesTest, ListsNewestFirstWithIdBreakingTies) {
  // The tied rows are inserted with t-b first, so insertion order cannot produce the expected
  // result by chance.
  add_trace("t-b", "d1", "2024-01-01T00:00:00+00:00");
  add_trace("t-a", "d2", "2024-01-01T00:00:00+00:00");
  add_trace("t-z", "d3", "2024-01-02T00:00:00+00:00");
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"t-z", "t-a", "t-b"}));
  EXPECT_EQ(store_.counts().traces, 3);
}

TEST_F(TracesTest, GetsByIdOrExactDigestAndNamesAMissingKey) {
  add_trace("t1", "sha256:abc", "2024-01-01T00:00:00+00:00");
  EXPECT_EQ(store_.get_trace("t1"), store_.get_trace("sha256:abc"));
  // The digest must match in full, prefix included. The key is not trimmed either, so the next
  // message shows two spaces before t1.
  EXPECT_EQ(error_message([&] { store_.get_trace("abc"); }), "trace not found: abc");
  EXPECT_EQ(error_message([&] { store_.get_trace(" t1"); }), "trace not found:  t1");
}

TEST_F(TracesTest, RecordJsonSortsStoredObjectsAndKeepsTheLastRepeatedKey) {
  // Key "b" appears twice and the last value, 3, wins. Nested objects are sorted as well, and the
  // half second in the timestamp must come back exactly as stored.
  add_trace("t1", "d1", "2024-01-01T00:00:00.5+00:00", "[]", R"({"b":1,"a":{"y":1,"x":2},"b":3})");
  TraceRecord r = store_.get_trace("t1");
  // The outer keys follow the fixed order of the record, which is why ordered_json is used; the
  // sorting applies to the stored metadata object.
  EXPECT_EQ(json::dump_compact(nlohmann::ordered_json(r)),
            R"({"id":"t1","digest":"d1","title":"title t1","source":"import","containerId":null,)"
            R"("sessionId":null,"runId":null,"reward":null,"metrics":[],"path":null,)"
            R"("metadata":{"a":{"x":2,"y":1},"b":3},"createdAt":"2024-01-01T00:00:00.5+00:00"})");
}

TEST_F(TracesTest, IntegerRewardReadsAsFloat) {
  add_trace("t1", "d1", "2024-01-01T00:00:00+00:00");
  // Sets the reward with an integer literal. The record must still print 1.0, so the JSON type
  // does not depend on how the number was written.
  exec("UPDATE traces SET reward = 1");
  TraceRecord r = store_.get_trace("t1");
  ASSERT_TRUE(r.reward.has_value());
  EXPECT_EQ(json::dump_compact(nlohmann::ordered_json(r)["reward"]), "1.0");
}

TEST_F(TracesTest, BadStoredValuesFailTheRowAndTheWholeListingButNotOtherTraces) {
  add_trace("good", "d1", "2024-01-01T00:00:00+00:00");
  // The metrics text is cut off in the middle of an array, so it cannot be parsed when the row is
  // read.
  add_trace("bad-json", "d2", "2024-01-02T00:00:00+00:00", "[1,");
  EXPECT_THROW(store_.list_traces(), Error);
  EXPECT_THROW(store_.get_trace("bad-json"), Error);
  EXPECT_EQ(store_.get_trace("good").id, "good");

  // Removes the first bad row so that the reward is the one remaining fault in the table.
  exec("DELETE FROM traces WHERE id = 'bad-json'");
  add_trace("bad-reward", "d3", "2024-01-03T00:00:00+00:00");
  // SQLite lets an ordinary number column hold text that does not look like a number, so the type
  // has to be checked on reading.
  exec("UPDATE traces SET reward = 'high' WHERE id = 'bad-reward'");
  // The index counts from zero. In the order of the record JSON, id is 0 and reward is 7.
  EXPECT_EQ(error_message([&] { store_.get_trace("bad-reward"); }), "invalid column type Text at index 7");
}

TEST_F(TracesTest, Sha256QualifiedOfNothing) {
  std::string d = sha256_qualified("");
  EXPECT_EQ(d, "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Seven characters for "sha256:" plus 64 hex digits.
  EXPECT_EQ(d.size(), 71u);
}

// ---- usage entries ----------------------------------------------------------------------------

class UsageTest : public testing::StoreTest {
 protected:
  // The token and cost arguments default to null, so a test names just the values it needs. The id
  // doubles as the request id, which gives each row a different one.
  void add_usage(const std::string& id, const std::string& created_at, std::optional<std::int64_t> in = std::nullopt,
                 std::optional<std::int64_t> out = std::nullopt, std::optional<double> billed = std::nullopt,
                 std::optional<double> estimated = std::nullopt) {
    exec(
        "INSERT INTO usage_records (id, provider, model_id, request_id, measurement_kind, status, started_at_ms, "
        "completed_at_ms, input_tokens, output_tokens, billed_cost_usd, estimated_cost_usd, source, created_at) "
        "VALUES (?1, 'openai', 'gpt', ?1, 'end_to_end', 'completed', 0, 0, ?2, ?3, ?4, ?5, 'test', ?6)",
        id, in, out, billed, estimated, created_at);
  }
};

TEST_F(UsageTest, EntriesCoalesceTokensAndCostsInTheLedgerShape) {
  add_usage("u1", "2024-01-01T00:00:00+00:00");
  // Has both costs, and the billed 0.5 must win over the estimated 0.25. The next row has no
  // billed cost and falls back to its estimate.
  add_usage("u2", "2024-01-02T00:00:00+00:00", 10, 5, 0.5, 0.25);
  add_usage("u3", "2024-01-03T00:00:00+00:00", std::nullopt, 7, std::nullopt, 0.25);
  std::vector<UsageEntry> entries = store_.list_usage(100);
  ASSERT_EQ(entries.size(), 3u);
  // The newest entry comes first. Its missing input tokens count as 0, so the total is 0 + 7 = 7.
  EXPECT_EQ(json::dump_compact(nlohmann::ordered_json(entries[0])),
            R"({"id":"u3","provider":"openai","model":"gpt","sessionId":null,"runId":null,"promptTokens":0,)"
            R"("completionTokens":7,"totalTokens":7,"costUsd":0.25,"createdAt":"2024-01-03T00:00:00+00:00"})");
  EXPECT_EQ(entries[1].cost_usd, 0.5);
  EXPECT_EQ(entries[1].total_tokens, 15);
  EXPECT_EQ(entries[2].total_tokens, 0);
  // With neither cost stored, the entry reports no cost. Zero would wrongly say that the call was
  // free.
  EXPECT_EQ(entries[2].cost_usd, std::nullopt);
  EXPECT_EQ(store_.counts().usage, 3);
}

TEST_F(UsageTest, LimitIsClampedAndTiesGoToTheSmallerId) {
  // Limits are held between 1 and 2000, so zero and negative values still ask for one row.
  EXPECT_EQ(clamp_usage_limit(0), 1);
  EXPECT_EQ(clamp_usage_limit(-5), 1);
  EXPECT_EQ(clamp_usage_limit(1999), 1999);
  EXPECT_EQ(clamp_usage_limit(2000), 2000);
  EXPECT_EQ(clamp_usage_limit(5000), 2000);

  // Creates 2003 rows, i from 0 to 2002, which is more than the largest limit. Adding 10000 gives
  // every id five digits, so sorting them as text matches their number order. The shared
  // created_at leaves the id to decide the order.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 2002) "
      "INSERT INTO usage_records (id, provider, model_id, request_id, measurement_kind, status, started_at_ms, "
      "completed_at_ms, source, created_at) SELECT 'u' || (10000 + i), 'p', 'm', 'r' || i, 'end_to_end', "
      "'completed', 0, 0, 'test', '2024-01-01T00:00:00+00:00' FROM n");
  EXPECT_EQ(store_.list_usage(0).size(), 1u);
  EXPECT_EQ(store_.list_usage(0)[0].id, "u10000");
  EXPECT_EQ(store_.list_usage(-5).size(), 1u);
  EXPECT_EQ(store_.list_usage(kDefaultUsageLimit).size(), 100u);
  EXPECT_EQ(store_.list_usage(1999).size(), 1999u);
  // Clamped to 2000, so three of the 2003 rows are left out.
  EXPECT_EQ(store_.list_usage(5000).size(), 2000u);
}

}  // namespace
}  // namespace orvex::data
