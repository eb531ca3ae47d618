// The optimizer records that every optimizer component exchanges: the run record with its usage
// summary and relationships, resource references, execution bindings, capability flags, the event
// envelope, the state slice and the request records of the optimizer commands. Each record has
// its strict reader (a json::RecordSpec: exact camelCase keys, unknown keys skipped, a key given
// twice refused, arrays read by position) and its writers: an ordered JSON value with the keys in
// wire order (compact text for storage and the page) and a sorted JSON value (loopback replies).
// Plain values without shared state; the readers' descriptions are immutable and shared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_reader.h"

namespace orvex::optimizers {

inline constexpr std::string_view kRunSchema = "optimizer_run.v1";
inline constexpr std::string_view kEventSchema = "optimizer_event.v1";
inline constexpr std::string_view kSliceSchema = "optimizer_state_slice.v1";

/// One resource a run reads or produces (a dataset, a recipe, a visual, ...).
struct OptimizerResourceRef {
  std::string kind;
  std::string id;
  std::optional<std::string> digest;
  std::optional<std::string> role;
  std::optional<std::string> title;
  nlohmann::json metadata;  ///< any value; null when not given, always written

  bool operator==(const OptimizerResourceRef&) const = default;
};

/// One place or service on which a run executes.
struct OptimizerExecutionBinding {
  std::string kind;
  std::string id;
  std::optional<std::string> label;
  std::optional<std::string> status;
  nlohmann::json metadata;

  bool operator==(const OptimizerExecutionBinding&) const = default;
};

/// Which controls and live features a run offers. All ten flags are always written.
struct OptimizerCapabilities {
  bool cancel = false;
  bool pause = false;
  bool resume = false;
  bool stream_events = false;
  bool state_slices = false;
  bool candidates = false;
  bool checkpoints = false;
  bool checkpoint_evaluations = false;
  bool inference_endpoint = false;
  bool local_slot_binding = false;

  /// The defaults of a canonical algorithm id ("gepa", "eval", "ro-ro", "sft"), compared byte for
  /// byte; any other id offers only the event stream and state slices.
  static OptimizerCapabilities for_algorithm(std::string_view algorithm_id);

  bool operator==(const OptimizerCapabilities&) const = default;
};

/// The settled usage of a run. A null cost means unknown, never zero.
struct OptimizerUsageSummary {
  std::optional<double> cost_usd;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t rollouts = 0;
  std::uint64_t wall_time_ms = 0;
  nlohmann::json extra = nlohmann::json::object();

  bool operator==(const OptimizerUsageSummary&) const = default;
};

/// The one durable record of an optimizer run ("optimizer_run.v1").
struct OptimizerRunRecord {
  std::string schema_version;
  std::string id;
  std::string algorithm_id;
  std::optional<std::string> algorithm_version;
  std::string status;
  std::string source;
  std::optional<std::string> objective;
  std::optional<std::string> project_ref;
  std::optional<std::string> session_ref;
  std::string created_at;
  std::optional<std::string> started_at;
  std::optional<std::string> finished_at;
  std::uint64_t cursor_seq = 0;
  OptimizerCapabilities capabilities;
  std::vector<OptimizerExecutionBinding> execution_bindings;
  std::vector<OptimizerResourceRef> input_refs;
  std::vector<OptimizerResourceRef> output_refs;
  std::vector<OptimizerResourceRef> visual_refs;
  nlohmann::json summary;  ///< null when not given, always written
  OptimizerUsageSummary usage;
  std::optional<nlohmann::json> error;  ///< null reads as absent

  /// Reads a stored record (document mode: positions in messages, a key given twice refused).
  static OptimizerRunRecord deserialize(std::string_view text);
  /// Compact JSON text in wire order.
  std::string serialize() const;

  bool operator==(const OptimizerRunRecord&) const = default;
};

/// A typed edge from a run to another object. Only written.
struct OptimizerRelationship {
  std::string from_kind;
  std::string from_id;
  std::string edge;
  std::string to_kind;
  std::string to_id;
  nlohmann::json metadata = nlohmann::json::object();

  std::string serialize() const;

  bool operator==(const OptimizerRelationship&) const = default;
};

/// One optimizer event ("optimizer_event.v1").
struct OptimizerEventEnvelope {
  std::string schema_version;
  std::optional<std::string> event_id;
  std::string event_type;  ///< the key "type"
  std::uint64_t sequence_number = 0;
  std::string occurred_at;
  std::string optimizer_run_id;
  std::string algorithm_id;
  std::optional<std::string> level;
  std::optional<nlohmann::json> item;  ///< null reads as absent
  nlohmann::json delta = nlohmann::json::object();
  std::optional<nlohmann::json> snapshot;     ///< an object
  std::optional<nlohmann::json> usage_delta;  ///< an object
  std::vector<nlohmann::json> artifact_refs;  ///< omitted when empty
  std::optional<nlohmann::json> error;        ///< null reads as absent
  nlohmann::json raw;                         ///< always written, null included

  /// A new event of `run_id`: schema, sequence, time, run and algorithm set, everything else
  /// empty.
  static OptimizerEventEnvelope make(std::string_view run_id, std::uint64_t sequence, std::string_view algorithm_id,
                                     std::string occurred_at);
  static OptimizerEventEnvelope deserialize(std::string_view text);
  std::string serialize() const;
  /// The id the store keys the envelope under: "eventId", else run id, ":" and the sequence.
  std::string stored_event_id() const;

  bool operator==(const OptimizerEventEnvelope&) const = default;
};

/// One named view of a run's state at a point of its events ("optimizer_state_slice.v1").
struct OptimizerStateSlice {
  std::string schema_version;
  std::string projection_schema_version;
  std::string run_id;
  std::string algorithm_id;
  std::string slice_id;
  std::uint64_t cursor_seq = 0;
  std::string updated_at;
  nlohmann::json data;

  static OptimizerStateSlice deserialize(std::string_view text);
  std::string serialize() const;

  bool operator==(const OptimizerStateSlice&) const = default;
};

/// The slice ids of a run of this algorithm, in projection order: the six "run." slices, then the
/// algorithm's own group for "sft", "ro-ro", "gepa" and "eval".
std::vector<std::string> slice_ids(std::string_view algorithm_id);

/// Filters and pages of the run list. All seven keys optional (an array needs all seven).
struct OptimizerQuery {
  std::optional<std::string> status;
  std::optional<std::string> algorithm_id;
  std::optional<std::string> source;
  std::optional<std::string> search;
  std::optional<std::string> session_ref;
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;

  /// Page size: 100 when not given, else held to 1..500.
  std::int64_t page_size() const;
  /// Runs to skip: a given non-negative offset, else 0.
  std::int64_t skip() const;

  bool operator==(const OptimizerQuery&) const = default;
};

/// Creates one run: a local record, a hosted run, a fixture or an import.
struct OptimizerCreateRequest {
  std::string algorithm_id;
  std::optional<std::string> algorithm_version;
  std::optional<std::string> objective;
  std::optional<std::string> source;
  std::optional<std::string> project_ref;
  std::optional<std::string> session_ref;
  std::optional<std::string> id;
  std::optional<std::vector<OptimizerExecutionBinding>> execution_bindings;
  std::optional<std::vector<OptimizerResourceRef>> input_refs;
  std::optional<OptimizerCapabilities> capabilities;
  std::optional<nlohmann::json> summary;
  std::optional<bool> open_visual;
  std::optional<std::string> seed_fixture;
  std::optional<nlohmann::json> cloud_config;
  std::optional<std::string> local_path;

  bool operator==(const OptimizerCreateRequest&) const = default;
};

struct OptimizerImportLocalRequest {
  std::string path;
  std::optional<std::string> session_ref;
  std::optional<bool> open_visual;

  bool operator==(const OptimizerImportLocalRequest&) const = default;
};

struct OptimizerReconcileRequest {
  std::string optimizer_run_id;
  std::optional<std::uint64_t> after_seq;
  std::optional<bool> open_visual;

  bool operator==(const OptimizerReconcileRequest&) const = default;
};

/// Starts a product recipe. Carries ids only: no commands, paths or credentials.
struct OptimizerRecipeRunRequest {
  std::string recipe_id;
  std::optional<std::string> session_ref;
  std::optional<bool> open_visual;
  std::optional<std::string> base_model;
  std::optional<std::string> dataset_shard;
  std::optional<std::string> candidate_set_id;

  bool operator==(const OptimizerRecipeRunRequest&) const = default;
};

// --- readers ----------------------------------------------------------------------------------
// Usable on parsed values (spec.read(value)), texts (spec.read_text(text)) and as argument
// readers of page commands.

const json::RecordSpec<OptimizerResourceRef>& resource_ref_spec();
const json::RecordSpec<OptimizerExecutionBinding>& execution_binding_spec();
const json::RecordSpec<OptimizerCapabilities>& capabilities_spec();
const json::RecordSpec<OptimizerUsageSummary>& usage_summary_spec();
const json::RecordSpec<OptimizerRunRecord>& run_record_spec();
const json::RecordSpec<OptimizerEventEnvelope>& event_envelope_spec();
const json::RecordSpec<OptimizerStateSlice>& state_slice_spec();
const json::RecordSpec<OptimizerQuery>& query_spec();
const json::RecordSpec<OptimizerCreateRequest>& create_request_spec();
const json::RecordSpec<OptimizerImportLocalRequest>& import_local_request_spec();
const json::RecordSpec<OptimizerReconcileRequest>& reconcile_request_spec();
const json::RecordSpec<OptimizerRecipeRunRequest>& recipe_run_request_spec();

// --- writers ----------------------------------------------------------------------------------
// The ordered form keeps wire order (compact texts, page results); the sorted form is the
// loopback replies' value. Writing never fails.

void to_json(nlohmann::ordered_json& j, const OptimizerResourceRef& r);
void to_json(nlohmann::json& j, const OptimizerResourceRef& r);
void to_json(nlohmann::ordered_json& j, const OptimizerExecutionBinding& b);
void to_json(nlohmann::json& j, const OptimizerExecutionBinding& b);
void to_json(nlohmann::ordered_json& j, const OptimizerCapabilities& c);
void to_json(nlohmann::json& j, const OptimizerCapabilities& c);
void to_json(nlohmann::ordered_json& j, const OptimizerUsageSummary& u);
void to_json(nlohmann::json& j, const OptimizerUsageSummary& u);
void to_json(nlohmann::ordered_json& j, const OptimizerRunRecord& r);
void to_json(nlohmann::json& j, const OptimizerRunRecord& r);
void to_json(nlohmann::ordered_json& j, const OptimizerRelationship& r);
void to_json(nlohmann::json& j, const OptimizerRelationship& r);
void to_json(nlohmann::ordered_json& j, const OptimizerEventEnvelope& e);
void to_json(nlohmann::json& j, const OptimizerEventEnvelope& e);
void to_json(nlohmann::ordered_json& j, const OptimizerStateSlice& s);
void to_json(nlohmann::json& j, const OptimizerStateSlice& s);

/// A sequence number as stored in the signed 64-bit columns; above 2^63-1 fails with
/// "optimizer sequence number out of range" (never wraps).
std::int64_t stored_sequence(std::uint64_t sequence);

/// The longest optimizer run id.
inline constexpr std::size_t kMaxRunIdBytes = 128;
/// The one run-id rule of the optimizer runs: 1 to 128 ASCII letters, digits, "-", "." and "_",
/// not "." or ".." (it names folders); throws "invalid optimizer run id".
void validate_optimizer_run_id(std::string_view run_id);

}  // namespace orvex::optimizers
