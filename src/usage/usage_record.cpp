/*
 * Converts cost sources and measurement kinds to and from their stored texts, and writes usage
 * rows. upsert first looks up the linked session and run, then limits the cached tokens and
 * filters the samples, and last runs one INSERT whose conflict clause merges into the row with the
 * same provider and request id. Parsing a stored text falls back to a default value, while reading
 * a kind from JSON goes through an EnumSpec instead.
 */
#include "usage/usage_record.h"

#include <algorithm>
#include <array>

#include "core/time.h"
#include "usage/percentile.h"

namespace orvex::usage {
namespace {

// Indexed by the enumerator's value, so the order must match the declaration of CostSource.
// cost_rank spells the same texts out again in SQL.
constexpr std::array<std::string_view, 4> kCostTexts = {"provider_reported", "orvex_cloud", "tariff_estimate",
                                                        "none"};
// In the declaration order of MeasurementKind. parse_measurement_kind and measurement_kind_spec
// repeat these texts, so a change here must be made there as well.
constexpr std::array<std::string_view, 4> kKindTexts = {"decode", "observed_stream", "end_to_end",
                                                        "provider_reported"};

// The tables a usage row links to; only these names ever reach the statement.
enum class LinkTable { sessions, runs };

// The id when its row exists, else nothing; an absent id asks nothing.
std::optional<std::string> existing_foreign_key(storage::Connection& conn, LinkTable table,
                                                const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  constexpr std::string_view kSessions = "SELECT EXISTS(SELECT 1 FROM sessions WHERE id = ?1)";
  constexpr std::string_view kRuns = "SELECT EXISTS(SELECT 1 FROM runs WHERE id = ?1)";
  bool exists = conn.query_value<bool>(table == LinkTable::sessions ? kSessions : kRuns, *id);
  // A missing row costs the record only its link; the measurement itself is still written.
  return exists ? id : std::nullopt;
}

// The authority of a cost-source column expression as an SQL integer expression.
std::string cost_rank(std::string_view column) {
  std::string c(column);
  // 'none' and any unlisted text fall to the ELSE branch and rank 0, below every real source.
  return "CASE " + c + " WHEN 'provider_reported' THEN 3 WHEN 'orvex_cloud' THEN 2 WHEN 'tariff_estimate' THEN 1 ELSE 0 END";
}

// Built once from the constants above and below; no outside text is part of it.
const std::string& upsert_sql() {
  static const std::string sql = [] {
    // These columns take the incoming value unless it is NULL: a stored output_tokens of 120
    // survives a later write without a count, and becomes 150 when that write carries 150.
    constexpr std::array<std::string_view, 12> kKeepStoredWhenNull = {
        "first_output_at_ms", "last_output_at_ms", "input_tokens", "cached_input_tokens", "cache_write_tokens",
        "reasoning_tokens", "output_tokens", "ttft_ms", "observed_output_tps", "end_to_end_output_tps",
        "billed_cost_usd", "estimated_cost_usd"};
    // The placeholders follow the column list, and bind_all in upsert passes its values in the
    // same order; a new column has to be added in all three places.
    std::string s =
        "INSERT INTO usage_records (id, provider, model_id, model_revision, session_id, run_id, request_id, "
        "measurement_kind, status, started_at_ms, first_output_at_ms, last_output_at_ms, completed_at_ms, "
        "input_tokens, cached_input_tokens, cache_write_tokens, reasoning_tokens, output_tokens, ttft_ms, "
        "observed_output_tps, end_to_end_output_tps, billed_cost_usd, estimated_cost_usd, cost_source, source, "
        "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, "
        "?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26) ON CONFLICT(provider,request_id) DO UPDATE SET "
        "status = excluded.status, completed_at_ms = excluded.completed_at_ms";
    for (std::string_view column : kKeepStoredWhenNull) {
      std::string c(column);
      s += ", " + c + " = COALESCE(excluded." + c + ", usage_records." + c + ")";
    }
    // Equal ranks let the incoming source in. A stored tariff_estimate (1) gives way to
    // orvex_cloud (2), while an incoming none (0) leaves provider_reported (3) in place.
    s += ", cost_source = CASE WHEN " + cost_rank("excluded.cost_source") + " >= " +
         cost_rank("usage_records.cost_source") + " THEN excluded.cost_source ELSE usage_records.cost_source END";
    return s;
  }();
  return sql;
}

// A rejected sample becomes absent, so on a merge COALESCE keeps an earlier good figure instead of
// replacing it with 0 or infinity.
std::optional<double> usable(std::optional<double> value) {
  return value && usable_sample(*value) ? value : std::nullopt;
}

}  // namespace

// at() throws std::out_of_range for a number cast from outside the enumeration, rather than
// reading past the table.
std::string_view cost_source_text(CostSource source) { return kCostTexts.at(static_cast<size_t>(source)); }

CostSource parse_cost_source(std::string_view text) {
  // The position of the text in the table is the enumerator's value, hence the cast.
  for (size_t i = 0; i < kCostTexts.size(); ++i) {
    if (kCostTexts[i] == text) return static_cast<CostSource>(i);
  }
  return CostSource::None;
}

void to_json(nlohmann::json& j, CostSource source) { j = std::string(cost_source_text(source)); }
void to_json(nlohmann::ordered_json& j, CostSource source) { j = std::string(cost_source_text(source)); }

std::string_view measurement_kind_text(MeasurementKind kind) { return kKindTexts.at(static_cast<size_t>(kind)); }

MeasurementKind parse_measurement_kind(std::string_view text) {
  if (text == "decode") return MeasurementKind::Decode;
  if (text == "end_to_end") return MeasurementKind::EndToEnd;
  if (text == "provider_reported") return MeasurementKind::ProviderReported;
  return MeasurementKind::ObservedStream;
}

const json::EnumSpec<MeasurementKind>& measurement_kind_spec() {
  using K = MeasurementKind;
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const json::EnumSpec<K> spec("MeasurementKind", {{"decode", K::Decode},
                                                          {"observed_stream", K::ObservedStream},
                                                          {"end_to_end", K::EndToEnd},
                                                          {"provider_reported", K::ProviderReported}});
  return spec;
}

void to_json(nlohmann::json& j, MeasurementKind kind) { j = std::string(measurement_kind_text(kind)); }
void to_json(nlohmann::ordered_json& j, MeasurementKind kind) { j = std::string(measurement_kind_text(kind)); }
void from_json(const nlohmann::json& j, MeasurementKind& kind) { kind = measurement_kind_spec().read(j); }

void upsert(storage::Connection& conn, const UsageRecord& r) {
  std::optional<std::string> session_id = existing_foreign_key(conn, LinkTable::sessions, r.session_id);
  std::optional<std::string> run_id = existing_foreign_key(conn, LinkTable::runs, r.run_id);
  std::optional<std::int64_t> cached = r.cached_input_tokens;
  // The inner max keeps the upper bound from falling below the lower one, which std::clamp
  // requires. Cached 130 of input 100 becomes 100; cached 3 of input -5 becomes 0. Without an
  // input count there is no upper bound, and the cached figure passes unchanged.
  if (cached && r.input_tokens) cached = std::clamp<std::int64_t>(*cached, 0, std::max<std::int64_t>(*r.input_tokens, 0));

  storage::Statement stmt = conn.prepare(upsert_sql());
  // The last value fills created_at, which the conflict clause does not touch, so a merged row
  // keeps the time of its first write.
  stmt.bind_all(r.id, r.provider, r.model_id, r.model_revision, session_id, run_id, r.request_id,
                measurement_kind_text(r.measurement_kind), r.status, r.started_at_ms, r.first_output_at_ms,
                r.last_output_at_ms, r.completed_at_ms, r.input_tokens, cached, r.cache_write_tokens,
                r.reasoning_tokens, r.output_tokens, usable(r.ttft_ms), usable(r.observed_output_tps),
                usable(r.end_to_end_output_tps), r.billed_cost_usd, r.estimated_cost_usd,
                cost_source_text(r.cost_source), r.source, time::now_rfc3339());
  stmt.run();
}

}  // namespace orvex::usage
