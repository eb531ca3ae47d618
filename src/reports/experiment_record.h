// A report's experiments: what was tried, how it came out and what it rests on.
// ExperimentRecordUpsert is the request that creates or replaces one experiment (page and
// loopback); ExperimentRecord is the stored experiment as the application returns it and as
// sealing copies it; ExperimentStatus is its status with the forgiving parser used wherever text
// becomes a status. The eight JSON-valued fields are never interpreted. Plain values; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_reader.h"

namespace orvex::contract {
class CommandRegistry;
}

namespace orvex::reports {

enum class ExperimentStatus { Planned, Running, Completed, Failed, Aborted, Superseded, Excluded };

/// The lower-case word: "planned" ... "excluded".
std::string_view experiment_status_text(ExperimentStatus status);
/// The status spelled exactly `text` (no trimming, no case folding); anything else, "planned"
/// and the empty text included, is Planned. Never fails.
ExperimentStatus parse_experiment_status(std::string_view text);

void to_json(nlohmann::json& j, ExperimentStatus status);
void to_json(nlohmann::ordered_json& j, ExperimentStatus status);

struct ExperimentRecordUpsert {
  /// The experiment to replace; absent or blank means a new one.
  std::optional<std::string> experiment_id;
  /// Required; any text.
  std::string title;
  std::optional<std::string> hypothesis;
  /// A status word, read with parse_experiment_status; absent means planned.
  std::optional<std::string> status;
  /// Opaque, never validated.
  std::optional<std::string> protocol_digest;
  /// Any JSON; absent (or null) becomes an empty array.
  std::optional<nlohmann::json> arms;
  std::optional<nlohmann::json> runs;
  std::optional<nlohmann::json> results;
  std::optional<nlohmann::json> evaluator_refs;
  std::optional<nlohmann::json> trace_collection_refs;
  std::optional<nlohmann::json> claim_refs;
  std::optional<nlohmann::json> research_log_refs;
  std::optional<nlohmann::json> limitations;
  /// Absent means "user".
  std::optional<std::string> created_by;
};

struct ExperimentRecord {
  std::string experiment_id;
  std::optional<std::string> report_id;
  /// Set only when the stored row holds one; upserts never set it.
  std::optional<std::int64_t> revision;
  std::string title;
  std::optional<std::string> hypothesis;
  ExperimentStatus status = ExperimentStatus::Planned;
  std::optional<std::string> protocol_digest;
  nlohmann::json arms = nlohmann::json::array();
  nlohmann::json runs = nlohmann::json::array();
  nlohmann::json results = nlohmann::json::array();
  nlohmann::json evaluator_refs = nlohmann::json::array();
  nlohmann::json trace_collection_refs = nlohmann::json::array();
  nlohmann::json claim_refs = nlohmann::json::array();
  nlohmann::json research_log_refs = nlohmann::json::array();
  nlohmann::json limitations = nlohmann::json::array();
  /// Time of the upsert that first wrote the row.
  std::string created_at;
  std::string created_by;
};

/// The record an upsert writes for `report_id` at `created_at`: the given id unless blank (then
/// "exp_" and 32 hex digits), the parsed status, empty arrays for absent JSON fields, creator
/// "user" unless given, no revision.
ExperimentRecord experiment_from_upsert(std::string report_id, ExperimentRecordUpsert upsert, std::string created_at);

/// camelCase keys in declaration order (ordered_json) or sorted (json); reportId, revision,
/// hypothesis and protocolDigest are left out while absent; nested JSON keeps its sorted keys.
void to_json(nlohmann::ordered_json& j, const ExperimentRecord& record);
void to_json(nlohmann::json& j, const ExperimentRecord& record);

/// Object (unknown keys ignored; "title" required) or array of exactly fourteen elements.
const json::RecordSpec<ExperimentRecordUpsert>& experiment_upsert_spec();
void from_json(const nlohmann::json& j, ExperimentRecordUpsert& upsert);

/// Describes `ExperimentStatus`, `ExperimentRecordUpsert` and `ExperimentRecord` for the page.
void describe_experiment_records(contract::CommandRegistry& registry);

}  // namespace orvex::reports
