// Usage summaries: the windows, the percentile rule, the cost authority of a slice, and the
// model and day slices cut from the same rows.
#include "usage/usage_records.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "storage/storage.h"
#include "support/temp_dir.h"
#include "usage/percentile.h"
#include "usage_rows.h"

namespace orvex::usage {
namespace {

// Checks usage summaries from the inside out: window_start_ms and percentile as plain functions,
// Bucket with rows folded by hand, usage_summary_at over saved rows, and the command through the
// dispatcher. Tests that need stored rows share one path: add refills pending_ and returns it, the
// test edits it, save writes it through repo, and summary reads the same database at the fixed
// instant kNow. The command test does not pass kNow, so it asks for a window that has no start.
constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kDay = 24 * kHour;

// 2026-03-10T00:30:00Z
const time::Instant kNow = time::parse_rfc3339("2026-03-10T00:30:00+00:00");
// Half an hour past UTC midnight, so an offset of one hour either way is enough to put local
// midnight on another UTC day or hour.
const std::int64_t kNowMs = kNow.to_millis();

class UsageSummaryTest : public ::testing::Test {
 protected:
  // Declared before storage, which opens a directory beneath it; members are destroyed in reverse,
  // so the storage goes before its directory does.
  test::TempDir tmp;
  storage::Storage storage = storage::Storage::open(tmp / "data");
  UsageRecordsRepository repo{storage.database};
  int next_ = 0;

  // The returned reference is to pending_ itself. Edit it and call save before the next add, which
  // overwrites the same record.
  UsageRecord& add(std::string provider, std::string model, std::int64_t completed_at_ms) {
    // A fresh record keeps tokens, costs or a status set for the previous row from leaking into
    // this one.
    pending_ = UsageRecord{};
    pending_.id = "r" + std::to_string(next_);
    // The increment sits in the second use, so both ids of a row carry the same number: r0 with
    // q0, then r1 with q1.
    pending_.request_id = "q" + std::to_string(next_++);
    pending_.provider = std::move(provider);
    pending_.model_id = std::move(model);
    pending_.status = "completed";
    pending_.started_at_ms = completed_at_ms - 1000;
    pending_.completed_at_ms = completed_at_ms;
    pending_.source = "test";
    return pending_;
  }
  void save() { repo.record(pending_); }
  // The offset is in seconds east of UTC: 3600 means local time at +01:00.
  UsageSummary summary(const std::string& window, std::int32_t offset = 0) {
    return usage_summary_at(storage.database, window, kNow, offset);
  }
  UsageRecord pending_;
};

TEST(UsageWindow, StartsOfTheWindows) {
  struct Case {
    std::string window;
    std::int32_t offset;
    std::optional<std::int64_t> start;
  };
  const std::int64_t utc_midnight = kNowMs - 30 * 60'000;
  // "today" starts at local midnight and so depends on the offset, while "7d" is a rolling span
  // counted back from now. Names are matched exactly, and one that is not known has no start, just
  // like "all".
  const std::vector<Case> cases = {
      {"today", 0, utc_midnight},
      {"today", 3600, utc_midnight - kHour},          // 01:30 local: local midnight was 23:00 UTC
      {"today", -3600, utc_midnight - kDay + kHour},  // 23:30 local on the 9th: midnight was 01:00 UTC the 9th
      {"7d", 3600, kNowMs - 7 * kDay},
      {"30d", 0, kNowMs - 30 * kDay},
      {"all", 0, std::nullopt},
      {"Today", 0, std::nullopt},
      {"7D", 0, std::nullopt},
      {"", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(window_start_ms(c.window, kNow, c.offset), c.start) << c.window << " " << c.offset;
  }
  // One millisecond before the epoch belongs to 1969-12-31, which began at -86,400,000. The plain
  // C++ remainder of -1 is -1, which would give a start of 0, later than the instant itself.
  EXPECT_EQ(window_start_ms("today", time::Instant::from_millis(-1), 0), -kDay);  // modulo taken non-negative
}

TEST(UsagePercentile, IndexIsRoundedHalfAwayFromZero) {
  auto samples = [](int n) {
    std::vector<double> v;
    // The samples are the whole numbers 1 to n, so the value at sorted index i is i + 1 and the
    // expected numbers show the index chosen.
    for (int i = n; i >= 1; --i) v.push_back(i);  // unsorted on purpose
    return v;
  };
  struct Case {
    int n;
    double p50, p95;
  };
  // The index is round(p * (n - 1)). For n = 2 the median index is round(0.5) = 1, value 2, where
  // rounding half to even would give 1. For n = 20 the 95th percentile has index round(18.05) =
  // 18, value 19.
  for (const Case& c : std::vector<Case>{{1, 1, 1}, {2, 2, 2}, {3, 2, 3}, {4, 3, 4}, {11, 6, 11}, {20, 11, 19},
                                         {21, 11, 20}}) {
    EXPECT_EQ(percentile(samples(c.n), 0.5), c.p50) << c.n;
    EXPECT_EQ(percentile(samples(c.n), 0.95), c.p95) << c.n;
  }
  EXPECT_EQ(percentile({}, 0.5), std::nullopt);
}

TEST_F(UsageSummaryTest, NoRowsGiveZerosNullsAndEmptyLists) {
  nlohmann::ordered_json j = summary("30d");
  EXPECT_EQ(j["window"], "30d");
  // Comparing the dumped text fixes the key order as well as the values. Counts that are plain
  // sums start at 0, while optional figures stay null until a row supplies one.
  EXPECT_EQ(json::dump_compact(j["totals"]),
            R"({"provider":"all","modelId":"all","requests":0,"inputTokens":0,"cachedInputTokens":null,)"
            R"("nonCachedInputTokens":null,"cacheWriteTokens":null,"reasoningTokens":null,"outputTokens":0,)"
            R"("totalTokens":0,"cacheHitRate":null,"billedCostUsd":null,"estimatedCostUsd":null,"costSource":"none",)"
            R"("decodeTpsP50":null,"decodeTpsP95":null,"endToEndTpsP50":null,"endToEndTpsP95":null,)"
            R"("ttftMsP50":null,"ttftMsP95":null,"perfSampleCount":0})");
  EXPECT_EQ(j["models"], nlohmann::ordered_json::array());
  EXPECT_EQ(j["days"], nlohmann::ordered_json::array());
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"window", "totals", "models", "days", "generatedAt"}));
}

TEST_F(UsageSummaryTest, EachWindowCoversItsRows) {
  add("p", "m", kNowMs - 10 * 60'000);  // 00:20 UTC today
  save();
  // At +03:00 this row is at 01:30 local on the 10th, which is why "today" with that offset counts
  // two rows.
  add("p", "m", kNowMs - 2 * kHour);  // 22:30 UTC yesterday
  save();
  add("p", "m", kNowMs - 3 * kDay);
  save();
  add("p", "m", kNowMs - 20 * kDay);
  save();
  add("p", "m", kNowMs - 100 * kDay);
  // Edited between add and save. The failed row still counts as a request, as the 5 expected for
  // "all" shows.
  pending_.status = "failed";
  save();
  struct Case {
    std::string window;
    std::int32_t offset;
    std::uint64_t requests;
  };
  for (const Case& c : std::vector<Case>{{"today", 0, 1}, {"today", 3 * 3600, 2}, {"7d", 0, 3}, {"30d", 0, 4},
                                         {"all", 0, 5}, {"ALL", 0, 5}, {"Today", 0, 5}}) {
    UsageSummary s = summary(c.window, c.offset);
    EXPECT_EQ(s.totals.requests, c.requests) << c.window << " " << c.offset;
    EXPECT_EQ(s.window, c.window);
  }
}

TEST_F(UsageSummaryTest, SliceCostSourceFollowsTheMostAuthoritativeBilledRow) {
  struct Row {
    std::optional<double> billed, estimated;
    CostSource source;
  };
  struct Case {
    std::vector<Row> rows;
    std::string cost_source;
    std::optional<double> billed, estimated;
  };
  // One billed amount makes the slice billed and drops its estimates, so 9.0 comes out as null.
  // Provider-reported outranks the cloud source in a mix: 1.0 + 0.5 = 1.5. A row's source without
  // an amount decides nothing, and a negative bill becomes 0.0 but still counts as billed.
  const std::vector<Case> cases = {
      {{{2.0, 9.0, CostSource::OrvexCloud}}, "orvex_cloud", 2.0, std::nullopt},
      {{{2.0, 9.0, CostSource::ProviderReported}}, "provider_reported", 2.0, std::nullopt},
      {{{2.0, std::nullopt, CostSource::TariffEstimate}}, "provider_reported", 2.0, std::nullopt},
      {{{1.0, std::nullopt, CostSource::None}}, "provider_reported", 1.0, std::nullopt},
      {{{1.0, std::nullopt, CostSource::OrvexCloud}, {0.5, std::nullopt, CostSource::ProviderReported}},
       "provider_reported", 1.5, std::nullopt},
      {{{std::nullopt, 0.25, CostSource::TariffEstimate}, {std::nullopt, 0.5, CostSource::None}}, "tariff_estimate",
       std::nullopt, 0.75},
      {{{std::nullopt, std::nullopt, CostSource::OrvexCloud}}, "none", std::nullopt, std::nullopt},
      {{{-4.0, std::nullopt, CostSource::OrvexCloud}}, "orvex_cloud", 0.0, std::nullopt},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    Bucket bucket;
    for (const Row& r : cases[i].rows) {
      SummaryRow row;
      row.billed_cost_usd = r.billed;
      row.estimated_cost_usd = r.estimated;
      row.cost_source = r.source;
      bucket.fold(row);
    }
    // The conversion is called on an rvalue and uses the bucket up, so each case starts with a new
    // one.
    nlohmann::ordered_json b = std::move(bucket).into_breakdown("p", "m");
    SCOPED_TRACE(i);
    EXPECT_EQ(b["costSource"], cases[i].cost_source);
    EXPECT_EQ(b["billedCostUsd"], cases[i].billed ? nlohmann::ordered_json(*cases[i].billed) : nullptr);
    EXPECT_EQ(b["estimatedCostUsd"], cases[i].estimated ? nlohmann::ordered_json(*cases[i].estimated) : nullptr);
  }
}

TEST_F(UsageSummaryTest, TokensCacheRatesAndSamplesOfASlice) {
  Bucket bucket;
  SummaryRow a;
  a.input_tokens = 100;
  a.output_tokens = -5;
  a.total_tokens = 95;
  // Gives a hit rate of 150 / 100 = 1.5, which is not capped, while the non-cached count stops at
  // 0 instead of going to -50.
  a.cached_input_tokens = 150;  // stored counts may exceed the input
  a.observed_output_tps = 30;
  a.ttft_ms = 0;  // not a sample
  bucket.fold(a);
  SummaryRow b;
  b.observed_output_tps = 10;
  b.end_to_end_output_tps = 5;
  b.reasoning_tokens = -3;
  bucket.fold(b);
  UsageBreakdown s = std::move(bucket).into_breakdown("p", "m");
  EXPECT_EQ(s.requests, 2u);
  EXPECT_EQ(s.input_tokens, 100u);
  EXPECT_EQ(s.output_tokens, 0u);
  EXPECT_EQ(s.cached_input_tokens, 150u);
  EXPECT_EQ(s.non_cached_input_tokens, 0u);
  EXPECT_EQ(s.cache_hit_rate, 1.5);
  // A negative count is still a reported one, so -3 becomes 0; cache writes, which neither row
  // reports, stay null.
  EXPECT_EQ(s.reasoning_tokens, 0u);
  EXPECT_EQ(s.cache_write_tokens, std::nullopt);
  EXPECT_EQ(s.decode_tps_p50, 30);  // [10, 30]: index round(0.5) = 1
  EXPECT_EQ(s.end_to_end_tps_p95, 5);
  EXPECT_EQ(s.ttft_ms_p50, std::nullopt);
  // The two rows carry three rates between them, two decode and one end-to-end, so the count is
  // not the sum of all samples.
  EXPECT_EQ(s.perf_sample_count, 2u);

  Bucket no_input;
  SummaryRow c;
  c.cached_input_tokens = 7;
  no_input.fold(c);
  UsageBreakdown n = std::move(no_input).into_breakdown("p", "m");
  // Cached tokens without input would mean dividing 7 by 0, so the rate is null.
  EXPECT_EQ(n.cache_hit_rate, std::nullopt);
  EXPECT_EQ(n.non_cached_input_tokens, 0u);
}

TEST_F(UsageSummaryTest, ModelAndDaySlicesAreOrderedAndCutInLocalTime) {
  const std::int64_t mar9_2330_utc = kNowMs - kHour;  // 2026-03-10T00:30 local at +01:00
  add("zeta", "m1", mar9_2330_utc).output_tokens = 10;
  save();
  add("alpha", "m2", mar9_2330_utc).output_tokens = 10;
  save();
  add("alpha", "m1", mar9_2330_utc - 2 * kHour).output_tokens = 10;  // 22:30 local, the 9th
  save();
  add("alpha", "m1", mar9_2330_utc).input_tokens = 5;
  save();

  UsageSummary s = summary("all", 3600);
  ASSERT_EQ(s.models.size(), 3u);
  // The two alpha/m1 rows add up to 10 + 5 = 15 although they fall on different local days; the
  // other two models tie at 10.
  EXPECT_EQ(s.models[0].provider + "/" + s.models[0].model_id, "alpha/m1");  // 15 tokens
  EXPECT_EQ(s.models[1].provider + "/" + s.models[1].model_id, "alpha/m2");  // ties keep key order
  EXPECT_EQ(s.models[2].provider + "/" + s.models[2].model_id, "zeta/m1");
  EXPECT_EQ(s.totals.total_tokens, 35u);

  std::vector<std::string> days;
  for (const auto& d : s.days) {
    days.push_back(d.day + " " + d.totals.provider + " " + d.totals.model_id + " " + std::to_string(d.totals.requests));
  }
  // A day entry is cut per provider with its models folded together: "alpha all 2" joins the m2
  // row and the second m1 row.
  EXPECT_EQ(days, (std::vector<std::string>{"2026-03-09 alpha all 1", "2026-03-10 alpha all 2",
                                            "2026-03-10 zeta all 1"}));
  UsageSummary utc = summary("all", 0);
  // Two entries for one date, because alpha and zeta each get their own.
  ASSERT_EQ(utc.days.size(), 2u);  // everything on the 9th in UTC
  EXPECT_EQ(utc.days[0].day, "2026-03-09");
}

TEST_F(UsageSummaryTest, TheCommandEchoesItsWindowAndRejectsAMissingOne) {
  add("p", "m", kNowMs).output_tokens = 1;
  save();
  UsageRecord& billed = add("q", "n", kNowMs);
  billed.input_tokens = 10;
  billed.cached_input_tokens = 4;
  billed.billed_cost_usd = 0.5;
  billed.observed_output_tps = 30;
  save();

  // The harness holds a copy of the storage object, and the rows saved above are visible through
  // it.
  test::UsageRows rows(storage);
  nlohmann::ordered_json j = rows.result("usage_summary", R"({"window":"forever"})");
  EXPECT_EQ(j["window"], "forever");
  EXPECT_EQ(j["totals"]["requests"], 2);
  EXPECT_EQ(j["models"].size(), 2u);
  // Both rows share one instant, so the two entries come from the two providers.
  EXPECT_EQ(j["days"].size(), 2u);
  EXPECT_NO_THROW(time::parse_rfc3339(j["generatedAt"].get<std::string>()));
  // The first row leaves cost and rates empty and the second fills some, so the description is
  // checked against nulls and against values.
  EXPECT_EQ(rows.mismatches("usage_summary", j), std::vector<std::string>{});

  test::PageAnswer missing = rows.call("usage_summary", "{}");
  EXPECT_FALSE(missing.ok);
  // An argument failure is answered with a bare JSON string, not an error object.
  EXPECT_EQ(missing.body, json::quote("invalid args `window` for command `usage_summary`: command usage_summary "
                                      "missing required key window"));
}

}  // namespace
}  // namespace orvex::usage
