// Usage summaries for one time window: a device total, one slice per (provider, model) and one
// point per local calendar day and provider, all reduced from the same usage rows by the same
// accumulator, so a daily chart never disagrees with the headline above it. Token sums are
// plain sums; cache, reasoning, cost and throughput figures stay null until at least one
// request in the slice reported them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/time.h"
#include "storage/sqlite.h"
#include "usage/usage_record.h"

namespace orvex::usage {

/// One aggregated slice: the device total or one (provider, model) pair, or one day's provider.
struct UsageBreakdown {
  std::string provider;  ///< or "all"
  std::string model_id;  ///< or "all"
  std::uint64_t requests = 0;
  std::uint64_t input_tokens = 0;
  std::optional<std::uint64_t> cached_input_tokens;
  std::optional<std::uint64_t> non_cached_input_tokens;
  std::optional<std::uint64_t> cache_write_tokens;
  std::optional<std::uint64_t> reasoning_tokens;
  std::uint64_t output_tokens = 0;
  std::uint64_t total_tokens = 0;
  std::optional<double> cache_hit_rate;
  std::optional<double> billed_cost_usd;
  std::optional<double> estimated_cost_usd;
  CostSource cost_source = CostSource::None;
  std::optional<double> decode_tps_p50, decode_tps_p95;
  std::optional<double> end_to_end_tps_p50, end_to_end_tps_p95;
  std::optional<double> ttft_ms_p50, ttft_ms_p95;
  std::uint64_t perf_sample_count = 0;
};

/// One local calendar day ("%Y-%m-%d") for one provider; the provider rides on totals.provider.
struct UsageDayPoint {
  std::string day;
  UsageBreakdown totals;
};

struct UsageSummary {
  std::string window;  ///< the requested window text, echoed
  UsageBreakdown totals;
  std::vector<UsageBreakdown> models;  ///< by total tokens descending, ties by (provider, model)
  std::vector<UsageDayPoint> days;     ///< ascending by day, then provider; empty days absent
  std::string generated_at;
};

/// camelCase keys in declaration order; absent optional figures are written as null.
void to_json(nlohmann::ordered_json& j, const UsageBreakdown& b);
void to_json(nlohmann::ordered_json& j, const UsageDayPoint& d);
void to_json(nlohmann::ordered_json& j, const UsageSummary& s);

/// One usage row as the summary reads it.
struct SummaryRow {
  std::string provider;
  std::string model_id;
  std::optional<std::int64_t> input_tokens, cached_input_tokens, cache_write_tokens, reasoning_tokens,
      output_tokens, total_tokens;
  std::optional<double> ttft_ms, observed_output_tps, end_to_end_output_tps;
  std::optional<double> billed_cost_usd, estimated_cost_usd;
  CostSource cost_source = CostSource::None;
  std::int64_t completed_at_ms = 0;
};

/// The accumulator of one slice.
class Bucket {
 public:
  /// Adds one row: counts and sums (negative values as 0), the billed figure in place of the
  /// estimate when there is one, and the usable throughput and latency samples.
  void fold(const SummaryRow& row);
  /// The slice's figures under this provider and model.
  UsageBreakdown into_breakdown(std::string provider, std::string model_id) &&;

 private:
  std::uint64_t requests_ = 0, input_ = 0, output_ = 0, total_ = 0;
  std::optional<std::uint64_t> cached_, cache_write_, reasoning_;
  std::optional<double> billed_, estimated_;
  std::vector<double> observed_tps_, end_to_end_tps_, ttft_ms_;
  bool provider_billed_ = false, cloud_billed_ = false;
};

/// The first epoch millisecond of `window` at `now`: "today" since the last local midnight
/// (with `offset_seconds` east of UTC), "7d" and "30d" rolling; nullopt for "all" and any
/// other text (compared exactly).
std::optional<std::int64_t> window_start_ms(std::string_view window, time::Instant now, std::int32_t offset_seconds);

/// Summarises the rows completed at or after `since` (every row when absent), days in local
/// time at `offset_seconds`. Any database error fails the whole summary.
UsageSummary summarize(storage::Connection& conn, const std::string& window, std::optional<std::int64_t> since,
                       std::int32_t offset_seconds);

}  // namespace orvex::usage
