// Writing and merging usage records: the first write keeps the row's identity, later writes
// complete its figures, and the cost source only ever moves to an equal or higher authority.
#include "usage/usage_records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "storage/storage.h"
#include "support/temp_dir.h"

namespace orvex::usage {
namespace {

// The tests write usage records through the repository and read the table back over a separate
// connection. This helper builds a valid record that each test then alters. Provider and request
// id together form the key: the first write of a pair inserts a row, and later writes merge into
// it. column and is_null look up a row by request id alone, so tests that write several rows give
// them different ids or only count them.
UsageRecord record(std::string request_id = "req-1", std::string provider = "openai") {
  UsageRecord r;
  r.id = "perf:" + provider + ":" + request_id;
  r.provider = std::move(provider);
  r.model_id = "gpt-x";
  r.request_id = std::move(request_id);
  r.measurement_kind = MeasurementKind::ObservedStream;
  r.status = "completed";
  r.started_at_ms = 1000;
  r.completed_at_ms = 2000;
  r.source = "codex_app_server";
  return r;
}

class UsageRecordTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  // The storage lives inside tmp, and both the repository and the connection take its database, so
  // these members must keep their order.
  storage::Storage storage = storage::Storage::open(tmp / "data");
  UsageRecordsRepository repo{storage.database};
  storage::Connection conn = storage::connect(storage.database.path());

  template <class T>
  T column(const std::string& name, const std::string& request_id = "req-1") {
    // The name is pasted into the SQL text, so it can be an expression, which is_null uses; the
    // request id is bound as a parameter. The provider is not part of the condition, so one
    // request id stored for two providers would match two rows.
    return conn.query_value<T>("SELECT " + name + " FROM usage_records WHERE request_id = ?1", request_id);
  }
  bool is_null(const std::string& name, const std::string& request_id = "req-1") {
    return column<bool>(name + " IS NULL", request_id);
  }
  std::int64_t rows() { return conn.query_value<std::int64_t>("SELECT COUNT(*) FROM usage_records"); }
};

TEST_F(UsageRecordTest, ARepeatedKeyKeepsItsIdentityAndCompletesItsFigures) {
  conn.execute(
      "INSERT INTO sessions (id, title, target_json, status, created_at, updated_at) VALUES ('s', 'S', '{}', 'idle', "
      "'t', 't')");
  UsageRecord first = record();
  // The session has to exist before this write, because links to unknown sessions are stored as
  // null.
  first.session_id = "s";
  first.status = "interrupted";
  first.input_tokens = 500;
  first.output_tokens = 40;
  first.reasoning_tokens = 9;
  first.ttft_ms = 120;
  repo.record(first);
  std::string created_at = column<std::string>("created_at");

  UsageRecord second = record();
  // The key is the same as in the first record, but the identity fields differ, so an overwritten
  // column would show. Input tokens, reasoning tokens and ttft stay unset, to prove that a missing
  // figure does not erase a stored one.
  second.id = "other-id";
  second.model_id = "gpt-y";
  second.session_id = std::nullopt;
  second.measurement_kind = MeasurementKind::Decode;
  second.started_at_ms = 1500;
  second.source = "elsewhere";
  second.status = "completed";
  second.completed_at_ms = 3000;
  second.output_tokens = 12;  // smaller, still replaces
  repo.record(second);

  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(column<std::string>("id"), "perf:openai:req-1");
  EXPECT_EQ(column<std::string>("model_id"), "gpt-x");
  EXPECT_EQ(column<std::string>("session_id"), "s");
  EXPECT_EQ(column<std::string>("measurement_kind"), "observed_stream");
  EXPECT_EQ(column<std::int64_t>("started_at_ms"), 1000);
  EXPECT_EQ(column<std::string>("source"), "codex_app_server");
  EXPECT_EQ(column<std::string>("created_at"), created_at);
  EXPECT_EQ(column<std::string>("status"), "completed");
  EXPECT_EQ(column<std::int64_t>("completed_at_ms"), 3000);
  EXPECT_EQ(column<std::int64_t>("input_tokens"), 500);
  EXPECT_EQ(column<std::int64_t>("output_tokens"), 12);
  EXPECT_EQ(column<std::int64_t>("reasoning_tokens"), 9);
  // 500 stored input plus 12 new output tokens; the 9 reasoning tokens are not added.
  EXPECT_EQ(column<std::int64_t>("total_tokens"), 512);
  EXPECT_EQ(column<double>("ttft_ms"), 120);

  // The same request id under another provider is another key, so a second row appears.
  repo.record(record("req-1", "anthropic"));
  EXPECT_EQ(rows(), 2);
}

TEST_F(UsageRecordTest, CostSourceMergesByAuthorityAndDollarsMergeOnTheirOwn) {
  struct Case {
    CostSource stored, incoming;
    std::string expected;
  };
  // From lowest to highest authority the sources are none, tariff_estimate, orvex_cloud and
  // provider_reported. A stored orvex_cloud therefore gives way to provider_reported but not to
  // tariff_estimate.
  const std::vector<Case> cases = {
      {CostSource::TariffEstimate, CostSource::OrvexCloud, "orvex_cloud"},
      {CostSource::ProviderReported, CostSource::TariffEstimate, "provider_reported"},
      {CostSource::None, CostSource::None, "none"},
      {CostSource::OrvexCloud, CostSource::ProviderReported, "provider_reported"},
      {CostSource::OrvexCloud, CostSource::TariffEstimate, "orvex_cloud"},
      {CostSource::ProviderReported, CostSource::None, "provider_reported"},
      {CostSource::TariffEstimate, CostSource::TariffEstimate, "tariff_estimate"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A separate request id per case makes the first write an insert and the second a merge, with
    // nothing left over from earlier cases.
    std::string id = "cost-" + std::to_string(n++);
    UsageRecord a = record(id);
    a.cost_source = c.stored;
    a.billed_cost_usd = 1.5;
    a.estimated_cost_usd = 0.5;
    repo.record(a);
    // The billed cost stays unset in this record, so the stored 1.5 has to survive while the
    // estimate changes.
    UsageRecord b = record(id);
    b.cost_source = c.incoming;
    b.estimated_cost_usd = 0.25;  // replaces even where the stored source stays
    repo.record(b);
    SCOPED_TRACE(id);
    EXPECT_EQ(column<std::string>("cost_source", id), c.expected);
    EXPECT_EQ(column<double>("billed_cost_usd", id), 1.5);
    EXPECT_EQ(column<double>("estimated_cost_usd", id), 0.25);
  }
}

TEST_F(UsageRecordTest, MeasurementsAreCleanedAndCachedTokensClamped) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::optional<double> ttft, observed, end_to_end;
    std::optional<std::int64_t> input, cached;
    bool ttft_null, observed_null, end_to_end_null;
    std::optional<std::int64_t> stored_cached;
  };
  // Zero, negative, infinite and NaN measurements are stored as null. Cached tokens are held
  // between 0 and the input: 150 against an input of 100 becomes 100, and -5 becomes 0. Without an
  // input there is no upper limit and 150 stays. An input of -3 acts as 0, so 5 cached tokens
  // become 0.
  const std::vector<Case> cases = {
      {0.0, -3.0, inf, 100, 150, true, true, true, 100},
      {std::nan(""), 25.0, 0.5, 100, -5, true, false, false, 0},
      {80.0, std::nullopt, -inf, std::nullopt, 150, false, true, true, 150},
      {-1.0, 1.0, 2.0, -3, 5, true, false, false, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "clean-" + std::to_string(n++);
    UsageRecord r = record(id);
    r.ttft_ms = c.ttft;
    r.observed_output_tps = c.observed;
    r.end_to_end_output_tps = c.end_to_end;
    r.input_tokens = c.input;
    r.cached_input_tokens = c.cached;
    repo.record(r);
    SCOPED_TRACE(id);
    EXPECT_EQ(is_null("ttft_ms", id), c.ttft_null);
    EXPECT_EQ(is_null("observed_output_tps", id), c.observed_null);
    EXPECT_EQ(is_null("end_to_end_output_tps", id), c.end_to_end_null);
    // Reading into an optional lets a null column show up as a plain mismatch with the expected
    // number.
    EXPECT_EQ(column<std::optional<std::int64_t>>("cached_input_tokens", id), c.stored_cached);
  }
}

TEST_F(UsageRecordTest, UnknownLinksAreDroppedAndTotalsComputedByTheTable) {
  UsageRecord r = record();
  // Neither id exists in the tables. The record must still be written, with both links empty.
  r.session_id = "no-session";
  r.run_id = "no-run";
  repo.record(r);
  EXPECT_TRUE(is_null("session_id"));
  EXPECT_TRUE(is_null("run_id"));
  // With neither token count known the total is null, not zero. In the next record input alone is
  // enough: 10 plus a missing output gives 10.
  EXPECT_TRUE(is_null("total_tokens"));

  UsageRecord only_input = record("req-2");
  only_input.input_tokens = 10;
  repo.record(only_input);
  EXPECT_EQ(column<std::int64_t>("total_tokens", "req-2"), 10);
}

TEST_F(UsageRecordTest, AnUnknownStatusFailsAndWritesNothing) {
  UsageRecord r = record();
  // The first attempt fails on an empty table. The second, below, aims at an existing row, so the
  // status must be checked on the merge path as well.
  r.status = "cancelled";
  EXPECT_THROW(repo.record(r), Error);
  repo.record(record());
  // Status names are case-sensitive, so this one is refused too, and the stored row keeps its
  // value.
  r.status = "Completed";
  EXPECT_THROW(repo.record(r), Error);
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(column<std::string>("status"), "completed");
}

}  // namespace
}  // namespace orvex::usage
