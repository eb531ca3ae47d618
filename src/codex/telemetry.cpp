/*
 * Measures one turn per session from the agent's notifications and turns the result into a usage
 * record. A tracker made by make_turn_tracker sits in a mutex-guarded map under its session id,
 * and track_performance_event updates it with output times, token usage and the turn's id. When
 * the turn ends, finalize_performance_tracker takes the tracker out of the map, adds billed costs
 * where receipts apply, and stores what turn_usage_record computes. A notification for a session
 * with no tracker in the map is ignored.
 */
#include "codex/telemetry.h"

#include <algorithm>
#include <array>
#include <limits>

#include "codex/provider.h"
#include "core/error.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/report.h"
#include "core/text.h"
#include "core/time.h"
#include "pricing/tariffs.h"

namespace orvex::codex {

namespace {

// Gaps between output deltas that count as streaming time; longer pauses do not.
constexpr std::int64_t kMinStreamingGapMs = 1;
// Both bounds are inclusive. Deltas at 1000, 1200, 5200 and 5300 ms have gaps of 200, 4000 and
// 100, so streaming_ms ends at 300: the long pause adds nothing, not even a capped 2000.
constexpr std::int64_t kMaxStreamingGapMs = 2000;

// Matched against a lowercased method name, so an entry with a capital letter would never match.
constexpr std::array<std::string_view, 4> kDeltaFragments = {"agentmessage/delta", "agent_message/delta",
                                                             "outputtext/delta", "output_text/delta"};

// The order is the precedence: extract_turn_usage stops at the first place whose object gives an
// output count.
constexpr std::array<std::string_view, 11> kUsagePointers = {
    "/lastUsage",          "/lastTokenUsage",          "/tokenUsage/last",        "/tokenUsage/lastUsage",
    "/tokenUsage/lastTokenUsage", "/turn/lastUsage",   "/turn/lastTokenUsage",    "/turn/tokenUsage/last",
    "/turn/tokenUsage/lastUsage", "/turn/usage",       "/usage"};

constexpr std::array<std::string_view, 4> kOutputNames = {"output_tokens", "outputTokens", "completion_tokens",
                                                          "completionTokens"};
constexpr std::array<std::string_view, 4> kInputNames = {"input_tokens", "inputTokens", "prompt_tokens",
                                                         "promptTokens"};
constexpr std::array<std::string_view, 4> kCachedNames = {"cached_input_tokens", "cachedInputTokens",
                                                          "cached_tokens", "cachedTokens"};
constexpr std::array<std::string_view, 4> kCacheWriteNames = {"cache_write_input_tokens", "cacheWriteInputTokens",
                                                              "cache_creation_input_tokens",
                                                              "cacheCreationInputTokens"};
constexpr std::array<std::string_view, 2> kReasoningNames = {"reasoning_tokens", "reasoningTokens"};
constexpr std::array<std::string_view, 2> kDetailNames = {"output_tokens_details", "outputTokensDetails"};

/// How a count was found: decided (a count, or absent for a negative one) or not found at all.
struct Count {
  bool decided = false;
  std::optional<std::int64_t> value;
};

/// The first of `names` in `object` that holds an integer within 64-bit signed range decides:
/// a non-negative one is the count, a negative one leaves it absent.
template <std::size_t N>
Count read_count(const nlohmann::json& object, const std::array<std::string_view, N>& names) {
  for (std::string_view name : names) {
    const auto it = object.find(name);
    if (it == object.end()) continue;
    if (it->is_number_unsigned()) {
      const auto value = it->get<std::uint64_t>();
      // Tested before the cast, since a larger value would turn negative in the signed type; such
      // a value is passed over and the next name is tried.
      if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) continue;
      return {true, static_cast<std::int64_t>(value)};
    }
    // The JSON library also calls unsigned numbers integers, so the unsigned case has to be tested
    // first. Floats, strings and nulls match neither test and leave the decision to the next name.
    if (it->is_number_integer()) {
      const auto value = it->get<std::int64_t>();
      return {true, value >= 0 ? std::optional<std::int64_t>(value) : std::nullopt};
    }
  }
  return {};
}

std::optional<TurnUsage> usage_at(const nlohmann::json& candidate) {
  if (!candidate.is_object()) return std::nullopt;
  const Count output = read_count(candidate, kOutputNames);
  // The output count is the one required field; the others may be absent. A count of 0 is accepted
  // here and becomes absent only in turn_usage_record.
  if (!output.value) return std::nullopt;
  TurnUsage usage;
  usage.output_tokens = output.value;
  usage.input_tokens = read_count(candidate, kInputNames).value;
  usage.cached_input_tokens = read_count(candidate, kCachedNames).value;
  usage.cache_write_tokens = read_count(candidate, kCacheWriteNames).value;
  for (std::string_view name : kDetailNames) {
    const auto details = candidate.find(name);
    if (details == candidate.end()) continue;
    if (details->is_object()) usage.reasoning_tokens = read_count(*details, kReasoningNames).value;
    // The first details name present decides, even when its value is not an object.
    break;
  }
  return usage;
}

// Marks a turn id made up locally; track_performance_event replaces an id only while it still
// begins with this.
constexpr std::string_view kProvisionalPrefix = "pending-";

/// The turn a turn end names: "/turn/id", else "turnId", else "turn_id" (the first present
/// decides, and names nothing unless it is a non-empty text).
std::optional<std::string> turn_id_in(const nlohmann::json& params) {
  for (std::string_view pointer : {"/turn/id", "/turnId", "/turn_id"}) {
    const nlohmann::json* value = json::lookup(params, pointer);
    if (!value) continue;
    if (!value->is_string() || value->get_ref<const std::string&>().empty()) return std::nullopt;
    return value->get<std::string>();
  }
  return std::nullopt;
}

bool ends_turn(std::string_view method) {
  return method == "turn/completed" || method == "turn/failed" || method == "turn/interrupted";
}

// Every other method maps to "interrupted", so this is meant for methods that ends_turn has
// accepted.
std::string outcome_of(std::string_view method) {
  if (method == "turn/completed") return "completed";
  if (method == "turn/failed") return "failed";
  return "interrupted";
}

}  // namespace

TurnPerformanceTracker make_turn_tracker(std::string provider, std::string model, std::int64_t now_ms) {
  TurnPerformanceTracker tracker;
  tracker.provider = std::move(provider);
  tracker.model = std::move(model);
  // The random part keeps record ids apart for turns whose real id never arrives, as the record's
  // id is built from the provider and this value.
  tracker.turn_id = std::string(kProvisionalPrefix) + uuid_v4_simple();
  tracker.request_id = uuid_v4_simple();
  tracker.started_at_ms = now_ms;
  return tracker;
}

bool is_output_delta(std::string_view method, const nlohmann::json& params) {
  const std::string lower = ascii_lower(method);
  const bool named = std::any_of(kDeltaFragments.begin(), kDeltaFragments.end(),
                                 [&](std::string_view fragment) { return lower.find(fragment) != std::string::npos; });
  if (!named || !params.is_object()) return false;
  const auto delta = params.find("delta");
  // An empty delta is no output; counting it would set the first output time too early.
  return delta != params.end() && delta->is_string() && !delta->get_ref<const std::string&>().empty();
}

std::optional<TurnUsage> extract_turn_usage(const nlohmann::json& params) {
  for (std::string_view pointer : kUsagePointers) {
    const nlohmann::json* candidate = json::lookup(params, pointer);
    // An object found without a usable output count does not end the search; later pointers are
    // still tried.
    if (!candidate) continue;
    if (std::optional<TurnUsage> usage = usage_at(*candidate)) return usage;
  }
  return std::nullopt;
}

void track_performance_event(const TelemetrySinks& sinks, const std::string& session_id, std::string_view method,
                             const nlohmann::json& params, std::int64_t now_ms) {
  const bool ending = ends_turn(method);
  {
    // Held for this block only: finalize_performance_tracker locks the same mutex, so it must be
    // called after the block closes.
    std::lock_guard lock(sinks.trackers.mutex);
    const auto it = sinks.trackers.map.find(session_id);
    if (it == sinks.trackers.map.end()) return;
    TurnPerformanceTracker& tracker = it->second;
    if (is_output_delta(method, params)) {
      if (!tracker.first_output_at_ms) tracker.first_output_at_ms = now_ms;
      if (tracker.last_output_at_ms) {
        const std::int64_t gap = now_ms - *tracker.last_output_at_ms;
        if (gap >= kMinStreamingGapMs && gap <= kMaxStreamingGapMs) tracker.streaming_ms += gap;
      }
      // Moved forward after a long pause too, so that the next gap is measured from this delta and
      // streaming time resumes.
      tracker.last_output_at_ms = now_ms;
    }
    if (ending || ascii_lower(method).find("usage") != std::string::npos) {
      // A newer usage replaces the earlier one whole, with no adding up; when none can be read,
      // the earlier one stays.
      if (std::optional<TurnUsage> usage = extract_turn_usage(params)) tracker.usage = std::move(usage);
    }
    // A short turn can end before the thread that started it has read the agent's answer to
    // turn/start (the reader completes that answer, then goes straight on to the turn's own
    // notifications): the record takes the turn id from the turn's end then.
    if (ending && tracker.turn_id.starts_with(kProvisionalPrefix)) {
      if (std::optional<std::string> named = turn_id_in(params)) tracker.turn_id = std::move(*named);
    }
  }
  if (ending) finalize_performance_tracker(sinks, session_id, outcome_of(method), now_ms);
}

usage::UsageRecord turn_usage_record(const TurnPerformanceTracker& tracker, const std::string& session_id,
                                     const std::string& outcome, std::int64_t completed_at_ms,
                                     const std::vector<std::optional<double>>& receipt_costs) {
  usage::UsageRecord record;
  record.id = "perf:" + tracker.provider + ":" + tracker.turn_id;
  record.provider = tracker.provider;
  record.model_id = tracker.model;
  record.session_id = session_id;
  record.run_id = tracker.turn_id;
  record.request_id = tracker.turn_id;
  record.status = outcome;
  record.started_at_ms = tracker.started_at_ms;
  record.first_output_at_ms = tracker.first_output_at_ms;
  record.last_output_at_ms = tracker.last_output_at_ms;
  record.completed_at_ms = completed_at_ms;
  record.source = "codex_app_server";

  std::optional<std::int64_t> output;
  if (tracker.usage) {
    record.input_tokens = tracker.usage->input_tokens;
    record.cached_input_tokens = tracker.usage->cached_input_tokens;
    record.cache_write_tokens = tracker.usage->cache_write_tokens;
    record.reasoning_tokens = tracker.usage->reasoning_tokens;
    // An output count of 0 is recorded as absent, so no rate of zero tokens per second is stored;
    // the cost estimate below still gets the count as reported.
    if (tracker.usage->output_tokens && *tracker.usage->output_tokens > 0) output = tracker.usage->output_tokens;
  }
  record.output_tokens = output;

  if (tracker.first_output_at_ms) {
    // Held at zero in case the output time is earlier than the start time.
    record.ttft_ms = static_cast<double>(std::max<std::int64_t>(0, *tracker.first_output_at_ms - tracker.started_at_ms));
  }
  // A single delta leaves streaming_ms at 0, so there is no observed rate and no division by zero.
  // 300 tokens over 1500 ms of streaming give 200 per second.
  if (output && tracker.streaming_ms > 0) {
    record.observed_output_tps = static_cast<double>(*output) / (static_cast<double>(tracker.streaming_ms) / 1000.0);
  }
  const double duration_s =
      static_cast<double>(std::max<std::int64_t>(0, completed_at_ms - tracker.started_at_ms)) / 1000.0;
  // Counts the whole turn, pauses and the wait for the first output included: the same 300 tokens
  // in a turn of 4000 ms give 75 per second.
  if (output && duration_s > 0) record.end_to_end_output_tps = static_cast<double>(*output) / duration_s;
  record.measurement_kind =
      record.observed_output_tps ? usage::MeasurementKind::ObservedStream : usage::MeasurementKind::EndToEnd;

  pricing::TokenCounts counts;
  if (tracker.usage) {
    counts.input = tracker.usage->input_tokens;
    counts.cached_input = tracker.usage->cached_input_tokens;
    counts.cache_write = tracker.usage->cache_write_tokens;
    counts.output = tracker.usage->output_tokens;
  }
  record.estimated_cost_usd = pricing::estimate_cost_usd(tracker.provider, tracker.model, completed_at_ms, counts);

  std::optional<double> billed;
  for (const std::optional<double>& cost : receipt_costs) {
    // Stays absent until one receipt has a cost, so "nothing billed is known" differs from a bill
    // of 0. Costs of 0.02, absent and 0.03 add up to 0.05.
    if (cost) billed = billed.value_or(0.0) + *cost;
  }
  record.billed_cost_usd = billed;
  // A billed cost, even 0, takes precedence as the source; the estimate stays in the record beside
  // it.
  if (billed) {
    record.cost_source = usage::CostSource::OrvexCloud;
  } else if (record.estimated_cost_usd) {
    record.cost_source = usage::CostSource::TariffEstimate;
  } else {
    record.cost_source = usage::CostSource::None;
  }
  return record;
}

void finalize_performance_tracker(const TelemetrySinks& sinks, const std::string& session_id,
                                  const std::string& outcome, std::optional<std::int64_t> completed_at_ms) {
  std::optional<TurnPerformanceTracker> tracker;
  {
    std::lock_guard lock(sinks.trackers.mutex);
    const auto it = sinks.trackers.map.find(session_id);
    if (it == sinks.trackers.map.end()) return;
    // Moved out before the erase destroys the element. Taking it out under the lock means a
    // tracker is recorded at most once, and the receipts and storage below are used without
    // holding up other sessions' events.
    tracker = std::move(it->second);
    sinks.trackers.map.erase(it);
  }
  try {
    std::vector<std::optional<double>> costs;
    // Without a receipt source, or for another provider class, the costs stay empty and the record
    // can carry only an estimate.
    if (sinks.receipts && provider_class(tracker->provider) == ProviderClass::OrvexCloud) {
      costs = sinks.receipts->drain_for_turn(session_id, tracker->request_id);
    }
    const usage::UsageRecord record =
        turn_usage_record(*tracker, session_id, outcome, completed_at_ms.value_or(time::now_millis()), costs);
    sinks.core.record_usage(record);
  } catch (...) {
    // The failure is reported and goes no further, so the caller carries on. The tracker has
    // already left the map, so a second call would not store the record again.
    report("usage record could not be persisted: " + to_error(std::current_exception()).chain());
  }
}

}  // namespace orvex::codex
