// The trace inspection document ("orvex.trace-inspection.v1"): what one trace input turned out
// to be after inspection (its kind, compatibility level, digests, trust verdict, validation
// report) and the traces, assets and projections found in it. The trace tool prints it; the
// in-process seal inspection builds it. Both pass through the one strict reader here, which
// accepts each record as an object (snake_case keys, some aliases, unknown keys ignored) or as
// a positional array.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvex::data {

/// The schema identifier of the document.
inline constexpr std::string_view kInspectionSchema = "orvex.trace-inspection.v1";

/// One trace of a bundle. Digest fields hold the text as given; users normalize them.
struct InspectedTrace {
  std::string trace_id;      ///< "trace_id" (alias "id")
  std::string trace_digest;  ///< "trace_digest" ("digest", "content_digest")
  std::optional<std::string> schema_version;
  std::optional<std::string> trace_kind;  ///< "trace_kind" ("kind")
  std::optional<std::string> capture_id;
  std::optional<std::string> binding_digest;
  std::optional<std::string> sealed_path;
  std::optional<std::string> source_format;
  std::optional<std::string> producer;
  std::optional<std::string> model;
  std::optional<std::string> provider;
  std::optional<std::string> harness;
  std::optional<std::string> benchmark;
  std::optional<std::string> task_id;
  std::optional<std::int64_t> seed;
  std::optional<std::string> terminal_reason;
  std::optional<std::string> lifecycle_status;
  std::optional<std::string> capture_status;
  std::optional<double> reward;
  std::optional<double> cost_usd;
  std::optional<std::int64_t> prompt_tokens;
  std::optional<std::int64_t> completion_tokens;
  std::optional<std::int64_t> span_count;
  std::optional<std::int64_t> event_count;
  std::optional<std::int64_t> tool_call_count;
  std::optional<std::int64_t> error_count;
  std::optional<std::string> started_at;
  std::optional<std::string> ended_at;
  std::optional<std::int64_t> duration_ms;

  bool operator==(const InspectedTrace&) const = default;
};

/// One file of a bundle.
struct InspectedAsset {
  std::string relative_path;  ///< "relative_path" (alias "path")
  std::string kind;           ///< "projection", "evidence", ...
  std::optional<std::string> role;
  std::optional<std::string> bytes_digest;
  std::optional<std::string> semantic_digest;
  std::string media_type;
  std::optional<std::int64_t> byte_size;  ///< "byte_size" (alias "size")
  bool available = false;
  bool verified = false;

  bool operator==(const InspectedAsset&) const = default;
};

/// A derived view of a trace carried in a bundle.
struct InspectedProjection {
  std::string path;
  std::optional<std::string> digest;  ///< "digest" ("payload_digest", "projection_digest")
  std::optional<std::string> format;  ///< "orvex.trace-projection.<kind>.v1"
  std::optional<std::string> source_trace_digest;
  std::optional<std::string> schema_version;
  bool available = false;
  bool verified = false;

  bool operator==(const InspectedProjection&) const = default;
};

/// The decoded document.
struct TraceBundleInspection {
  std::string schema_version;
  std::string input_kind;
  std::string compatibility;  ///< "compatibility" (alias "compatibility_level")
  std::optional<std::string> source_bytes_digest;
  std::optional<std::string> bundle_digest;
  std::optional<std::string> archive_digest;
  std::optional<bool> self_contained;
  bool trusted = false;       ///< the producer's own verdict
  nlohmann::json validation;  ///< any value; null when absent
  std::vector<InspectedTrace> traces;
  std::vector<InspectedAsset> assets;
  std::vector<InspectedProjection> projections;

  bool operator==(const TraceBundleInspection&) const = default;
};

/// The result of an inspection as ingest receives it. The input and the archive stay files,
/// read as streams when they are stored, so that memory stays bounded whatever their size.
struct InspectedInput {
  TraceBundleInspection inspection;
  nlohmann::json document;  ///< the value `inspection` was decoded from
  /// The archive the trace tool wrote, if any, in the inspection's staging folder.
  std::optional<std::filesystem::path> archive_file;
  /// The input itself when it is a regular file.
  std::optional<std::filesystem::path> source_file;
  /// Keeps the staging folder (and the archive in it) until the input has been stored.
  std::shared_ptr<const void> staging;
};

/// Decodes a document. Throws Error (json::JsonError) with the reader's message: "missing field
/// `k`", "duplicate field `k`", "invalid type: ..., expected ...", "invalid length ...".
TraceBundleInspection decode_inspection(const nlohmann::json& value);

/// Whether the validation report says valid: an object whose member "valid" is the boolean true.
bool validation_is_valid(const nlohmann::json& validation);

}  // namespace orvex::data
