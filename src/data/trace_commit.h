// The commit of an inspected trace input: the import record and, for a trusted bundle, the
// bundle, its traces, memberships, trace index rows, assets and usable projections, together
// with one journal event, all in the caller's immediate transaction. A repeated commit of the
// same input upserts the rows again and journals nothing. Trust, digests checks and content
// store writes are decided and done by ingest before this runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "data/inspection.h"
#include "data/traces.h"
#include "storage/app_event.h"
#include "storage/sqlite.h"

namespace orvex::data {

/// Everything a commit records. When `trusted` is true, bundle digest, archive digest and
/// archive path are all present.
struct CommitInput {
  std::string input_digest;  ///< normalized
  std::string compatibility_level;
  std::string validation_status;  ///< "valid" or "invalid"
  std::string source_kind;
  std::string imported_at;  ///< the one timestamp of every row and of the event
  std::vector<InspectedAsset> assets;
  std::vector<InspectedTrace> traces;
  std::vector<InspectedProjection> projections;
  std::optional<std::string> bundle_digest;   ///< normalized
  std::optional<std::string> archive_digest;  ///< normalized and verified; trusted bundles only
  std::optional<std::string> stored_path;
  std::optional<std::string> source_uri;
  std::optional<std::string> archive_path;  ///< trusted bundles only
  std::optional<std::string> title;
  nlohmann::json errors = nlohmann::json::array();
  nlohmann::json document;
  std::uint64_t import_byte_size = 0;
  std::uint64_t bundle_byte_size = 0;
  bool trusted = false;
};

struct CommitResult {
  /// One record per trace of the input, read back after writing (empty unless trusted).
  std::vector<TraceRecord> traces;
  /// The journaled event; none for a duplicate.
  std::optional<storage::AppEvent> event;
  bool duplicate = false;
};

/// Records the input on `conn`, which must hold an open immediate transaction. Any failure
/// leaves the transaction for the caller to roll back: "invalid sha256 digest: {value}" for a
/// digest that is not one, "load imported trace" when a written trace cannot be read back, or
/// the database's error (a constraint, a busy database).
CommitResult commit_inspected_trace(storage::Connection& conn, const CommitInput& input);

/// The row id of a trace imported under `digest` ("sha256:" + 64 hex): "tracev5_" and the
/// first 24 hex digits.
std::string imported_trace_id(const std::string& digest);

}  // namespace orvex::data
