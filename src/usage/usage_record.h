// The usage ledger: one row of `usage_records` per measured model request. upsert merges a
// record by its key (provider, request id), so that a request written more than once stays one
// row whose figures are completed rather than duplicated; each dollar figure carries a
// CostSource, and on a merge the more authoritative source wins.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_reader.h"
#include "storage/sqlite.h"

namespace orvex::usage {

/// Who vouches for a dollar figure, by falling authority.
enum class CostSource { ProviderReported, OrvexCloud, TariffEstimate, None };

/// "provider_reported", "orvex_cloud", "tariff_estimate", "none".
std::string_view cost_source_text(CostSource source);
/// The value of a stored text; any text that is not one of the four gives None.
CostSource parse_cost_source(std::string_view text);
void to_json(nlohmann::json& j, CostSource source);
void to_json(nlohmann::ordered_json& j, CostSource source);

/// How a request's throughput was measured; the declaration order is the sort order.
enum class MeasurementKind { Decode, ObservedStream, EndToEnd, ProviderReported };

/// "decode", "observed_stream", "end_to_end", "provider_reported".
std::string_view measurement_kind_text(MeasurementKind kind);
/// The value of a stored text: "decode", "end_to_end" and "provider_reported" give those
/// values; every other text gives ObservedStream.
MeasurementKind parse_measurement_kind(std::string_view text);
/// The strict JSON reader: one of the four texts exactly.
const json::EnumSpec<MeasurementKind>& measurement_kind_spec();
void to_json(nlohmann::json& j, MeasurementKind kind);
void to_json(nlohmann::ordered_json& j, MeasurementKind kind);
void from_json(const nlohmann::json& j, MeasurementKind& kind);

/// One measured model request. Times are epoch milliseconds, latencies milliseconds,
/// throughputs output tokens per second, dollars US dollars; absent measurements are absent.
struct UsageRecord {
  std::string id;  ///< kept from the first write of the key
  std::string provider;
  std::string model_id;
  std::optional<std::string> model_revision;
  std::optional<std::string> session_id;  ///< stored only when that session exists
  std::optional<std::string> run_id;      ///< stored only when that run exists
  std::string request_id;
  MeasurementKind measurement_kind = MeasurementKind::ObservedStream;
  std::string status;  ///< "completed", "failed" or "interrupted"
  std::int64_t started_at_ms = 0;
  std::optional<std::int64_t> first_output_at_ms;
  std::optional<std::int64_t> last_output_at_ms;
  std::int64_t completed_at_ms = 0;
  std::optional<std::int64_t> input_tokens;
  std::optional<std::int64_t> cached_input_tokens;
  std::optional<std::int64_t> cache_write_tokens;
  std::optional<std::int64_t> reasoning_tokens;
  std::optional<std::int64_t> output_tokens;
  std::optional<double> ttft_ms;
  std::optional<double> observed_output_tps;
  std::optional<double> end_to_end_output_tps;
  std::optional<double> billed_cost_usd;
  std::optional<double> estimated_cost_usd;
  CostSource cost_source = CostSource::None;
  std::string source;  ///< the writer, for example "codex_app_server"
};

/// Writes or merges `record` on `conn` (one statement, no transaction of its own). Latencies and
/// throughputs that are not finite and positive are dropped; session and run ids without a row
/// are written as NULL; cached input tokens are clamped into 0..input tokens. On a repeated key
/// the status and completion time are replaced, other figures replaced only by present values,
/// the cost source kept unless the incoming one ranks as high, and the rest kept from the first
/// write. Failures are the database's own errors (an unknown status text among them).
void upsert(storage::Connection& conn, const UsageRecord& record);

}  // namespace orvex::usage
