/*
 * Reduces usage rows to one summary in a single pass. summarize reads each row with read_row and
 * folds it into a total bucket, a bucket for its provider and model, and, if its time has a
 * calendar day, one for that local day and provider. After the last row into_breakdown turns each
 * bucket into output figures, working out percentiles, the cache hit rate and the cost source only
 * then. window_start_ms gives the lower time bound for a window text, and the to_json overloads
 * write the result.
 */
#include "usage/usage_summary.h"

#include <algorithm>
#include <limits>
#include <map>
#include <utility>

#include "core/json.h"
#include "storage/columns.h"
#include "usage/percentile.h"

namespace orvex::usage {
namespace {

using storage::strict_column;

constexpr std::int64_t kDayMs = 86'400'000;

// Without the check, a stored -1 would convert to 18446744073709551615 and swamp the sum.
std::uint64_t non_negative(std::int64_t value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }

// The first present value turns an absent sum into a number, so a reported 0 stays distinct from a
// figure nobody reported.
void add_to(std::optional<std::uint64_t>& sum, const std::optional<std::int64_t>& value) {
  if (value) sum = sum.value_or(0) + non_negative(*value);
}

void keep_sample(std::vector<double>& samples, const std::optional<double>& value) {
  if (value && usable_sample(*value)) samples.push_back(*value);
}

// Columns are read by position, in the order of the SELECT in summarize; a column added or moved
// there must change here too.
SummaryRow read_row(const storage::Statement& stmt) {
  using OptInt = std::optional<std::int64_t>;
  using OptReal = std::optional<double>;
  SummaryRow r;
  r.provider = strict_column<std::string>(stmt, 0);
  r.model_id = strict_column<std::string>(stmt, 1);
  r.input_tokens = strict_column<OptInt>(stmt, 2);
  r.cached_input_tokens = strict_column<OptInt>(stmt, 3);
  r.cache_write_tokens = strict_column<OptInt>(stmt, 4);
  r.reasoning_tokens = strict_column<OptInt>(stmt, 5);
  r.output_tokens = strict_column<OptInt>(stmt, 6);
  r.total_tokens = strict_column<OptInt>(stmt, 7);
  r.ttft_ms = strict_column<OptReal>(stmt, 8);
  r.observed_output_tps = strict_column<OptReal>(stmt, 9);
  r.end_to_end_output_tps = strict_column<OptReal>(stmt, 10);
  r.billed_cost_usd = strict_column<OptReal>(stmt, 11);
  r.estimated_cost_usd = strict_column<OptReal>(stmt, 12);
  r.cost_source = parse_cost_source(strict_column<std::string>(stmt, 13));
  r.completed_at_ms = strict_column<std::int64_t>(stmt, 14);
  return r;
}

// The local calendar day of a completion time, or nothing when it lies beyond the calendar.
std::optional<std::string> local_day(std::int64_t completed_at_ms, std::int32_t offset_seconds) {
  std::int64_t local_ms = 0;
  // Signed overflow is undefined in C++, so a time near the limits of the type is checked here and
  // gets no day.
  if (__builtin_add_overflow(completed_at_ms, static_cast<std::int64_t>(offset_seconds) * 1000, &local_ms)) {
    return std::nullopt;
  }
  time::Instant at = time::Instant::from_millis(local_ms);
  if (!time::is_representable(at)) return std::nullopt;
  // The time was shifted by the offset first, so its date part is the local day: 23:30 UTC with an
  // offset of 3600 becomes 00:30 on the next date. The first ten characters are that date.
  return time::format_rfc3339(at).substr(0, 10);
}

}  // namespace

void Bucket::fold(const SummaryRow& row) {
  ++requests_;
  input_ += non_negative(row.input_tokens.value_or(0));
  output_ += non_negative(row.output_tokens.value_or(0));
  total_ += non_negative(row.total_tokens.value_or(0));
  add_to(cached_, row.cached_input_tokens);
  add_to(cache_write_, row.cache_write_tokens);
  add_to(reasoning_, row.reasoning_tokens);
  // Each row adds to one of the two dollar sums at most, so no request is counted in both. A row
  // billed 0.02 and estimated at 0.03 adds 0.02 to the billed sum and nothing to the estimate.
  if (row.billed_cost_usd) {
    // A negative bill adds 0 but still marks the slice as billed. Any source other than OrvexCloud
    // sets the provider flag.
    billed_ = billed_.value_or(0) + std::max(*row.billed_cost_usd, 0.0);
    (row.cost_source == CostSource::OrvexCloud ? cloud_billed_ : provider_billed_) = true;
  } else if (row.estimated_cost_usd) {
    estimated_ = estimated_.value_or(0) + std::max(*row.estimated_cost_usd, 0.0);
  }
  keep_sample(observed_tps_, row.observed_output_tps);
  keep_sample(end_to_end_tps_, row.end_to_end_output_tps);
  keep_sample(ttft_ms_, row.ttft_ms);
}

UsageBreakdown Bucket::into_breakdown(std::string provider, std::string model_id) && {
  UsageBreakdown b;
  b.provider = std::move(provider);
  b.model_id = std::move(model_id);
  b.requests = requests_;
  b.input_tokens = input_;
  b.cached_input_tokens = cached_;
  // Both sums are unsigned, so a cached sum above the input sum must give 0 instead of wrapping
  // around. Input 100 with cached 30 gives 70.
  if (cached_) b.non_cached_input_tokens = input_ > *cached_ ? input_ - *cached_ : 0;
  b.cache_write_tokens = cache_write_;
  b.reasoning_tokens = reasoning_;
  b.output_tokens = output_;
  b.total_tokens = total_;
  // Requiring some input avoids a division by zero; the rate then stays absent. Cached 30 of input
  // 100 gives 0.3.
  if (cached_ && input_ >= 1) b.cache_hit_rate = static_cast<double>(*cached_) / static_cast<double>(input_);
  b.billed_cost_usd = billed_;
  b.estimated_cost_usd = estimated_;
  // The strongest source seen labels the whole slice: one provider-billed row is enough for
  // ProviderReported, even among cloud-billed or estimated ones.
  b.cost_source = provider_billed_ ? CostSource::ProviderReported
                  : cloud_billed_  ? CostSource::OrvexCloud
                  : estimated_     ? CostSource::TariffEstimate
                                   : CostSource::None;
  // The decode figures come from the observed throughput of the rows, whatever their measurement
  // kind, which the summary does not read.
  b.decode_tps_p50 = percentile(observed_tps_, 0.5);
  b.decode_tps_p95 = percentile(observed_tps_, 0.95);
  b.end_to_end_tps_p50 = percentile(end_to_end_tps_, 0.5);
  b.end_to_end_tps_p95 = percentile(end_to_end_tps_, 0.95);
  b.ttft_ms_p50 = percentile(ttft_ms_, 0.5);
  b.ttft_ms_p95 = percentile(ttft_ms_, 0.95);
  // A row may supply some samples and lack others, so the three lists differ in length; sizes of
  // 5, 3 and 4 give 5.
  b.perf_sample_count = std::max({observed_tps_.size(), end_to_end_tps_.size(), ttft_ms_.size()});
  return b;
}

void to_json(nlohmann::ordered_json& j, const UsageBreakdown& b) {
  // ordered_json keeps insertion order, so the order of the assignments below is the order of the
  // keys in the output.
  j = nlohmann::ordered_json::object();
  j["provider"] = b.provider;
  j["modelId"] = b.model_id;
  j["requests"] = b.requests;
  j["inputTokens"] = b.input_tokens;
  j["cachedInputTokens"] = json::or_null(b.cached_input_tokens);
  j["nonCachedInputTokens"] = json::or_null(b.non_cached_input_tokens);
  j["cacheWriteTokens"] = json::or_null(b.cache_write_tokens);
  j["reasoningTokens"] = json::or_null(b.reasoning_tokens);
  j["outputTokens"] = b.output_tokens;
  j["totalTokens"] = b.total_tokens;
  j["cacheHitRate"] = json::or_null(b.cache_hit_rate);
  j["billedCostUsd"] = json::or_null(b.billed_cost_usd);
  j["estimatedCostUsd"] = json::or_null(b.estimated_cost_usd);
  j["costSource"] = b.cost_source;
  j["decodeTpsP50"] = json::or_null(b.decode_tps_p50);
  j["decodeTpsP95"] = json::or_null(b.decode_tps_p95);
  j["endToEndTpsP50"] = json::or_null(b.end_to_end_tps_p50);
  j["endToEndTpsP95"] = json::or_null(b.end_to_end_tps_p95);
  j["ttftMsP50"] = json::or_null(b.ttft_ms_p50);
  j["ttftMsP95"] = json::or_null(b.ttft_ms_p95);
  j["perfSampleCount"] = b.perf_sample_count;
}

void to_json(nlohmann::ordered_json& j, const UsageDayPoint& d) {
  j = nlohmann::ordered_json::object();
  j["day"] = d.day;
  j["totals"] = d.totals;
}

void to_json(nlohmann::ordered_json& j, const UsageSummary& s) {
  j = nlohmann::ordered_json::object();
  j["window"] = s.window;
  j["totals"] = s.totals;
  j["models"] = s.models;
  j["days"] = s.days;
  j["generatedAt"] = s.generated_at;
}

std::optional<std::int64_t> window_start_ms(std::string_view window, time::Instant now, std::int32_t offset_seconds) {
  std::int64_t now_ms = now.to_millis();
  if (window == "today") {
    // The remainder is the time since local midnight. With now at 90,000,000 and an offset of
    // 3600, 93,600,000 leaves 7,200,000, two hours, so the window starts at 82,800,000.
    std::int64_t local = (now_ms + static_cast<std::int64_t>(offset_seconds) * 1000) % kDayMs;
    // In C++ the remainder takes the sign of the dividend, so a local time before 1970 needs a day
    // added: -3,600,000 becomes 82,800,000.
    if (local < 0) local += kDayMs;
    return now_ms - local;
  }
  if (window == "7d") return now_ms - 7 * kDayMs;
  if (window == "30d") return now_ms - 30 * kDayMs;
  return std::nullopt;
}

UsageSummary summarize(storage::Connection& conn, const std::string& window, std::optional<std::int64_t> since,
                       std::int32_t offset_seconds) {
  storage::Statement stmt = conn.prepare(
      "SELECT provider, model_id, input_tokens, cached_input_tokens, cache_write_tokens, reasoning_tokens, "
      "output_tokens, total_tokens, ttft_ms, observed_output_tps, end_to_end_output_tps, billed_cost_usd, "
      "estimated_cost_usd, cost_source, completed_at_ms FROM usage_records WHERE completed_at_ms >= ?1");
  // With no start time the smallest 64-bit value is bound, which every completion time passes, so
  // one statement serves both cases.
  stmt.bind(1, since.value_or(std::numeric_limits<std::int64_t>::min()));

  Bucket total;
  std::map<std::pair<std::string, std::string>, Bucket> by_model;
  std::map<std::pair<std::string, std::string>, Bucket> by_day;
  while (stmt.step()) {
    SummaryRow row = read_row(stmt);
    total.fold(row);
    by_model[{row.provider, row.model_id}].fold(row);
    // A row whose time has no calendar day is left out of the days only; the total and its model
    // still count it.
    if (auto day = local_day(row.completed_at_ms, offset_seconds)) by_day[{*day, row.provider}].fold(row);
  }

  UsageSummary summary;
  summary.window = window;
  for (auto& [key, bucket] : by_model) summary.models.push_back(std::move(bucket).into_breakdown(key.first, key.second));
  // The map delivers the models ordered by provider and model, and the stable sort keeps that
  // order among equal totals.
  std::stable_sort(summary.models.begin(), summary.models.end(),
                   [](const UsageBreakdown& a, const UsageBreakdown& b) { return a.total_tokens > b.total_tokens; });
  // The map key starts with the day text, so the points already come out by day and then provider
  // without a sort.
  for (auto& [key, bucket] : by_day) {
    summary.days.push_back(UsageDayPoint{key.first, std::move(bucket).into_breakdown(key.second, "all")});
  }
  summary.totals = std::move(total).into_breakdown("all", "all");
  summary.generated_at = time::now_rfc3339();
  return summary;
}

}  // namespace orvex::usage
