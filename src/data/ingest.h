// Trace bundle ingest: brings one trace input (a file or a folder) into the data store. The
// input is inspected in process when it is a zorozi-vudu seal, otherwise by the trace tool in a
// staging folder of its own; its bytes and, for a trusted bundle, the bundle's archive are kept
// in the content store; trust is decided here; and everything is committed in one transaction
// with one journal event, which the caller broadcasts after the commit.
#pragma once

#include <filesystem>
#include <cstdint>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_reader.h"
#include "data/inspection.h"
#include "data/trace_tool.h"
#include "data/traces.h"
#include "storage/app_event.h"

namespace orvex::data {

/// The page's (or the import tool's) request.
struct TraceBundleIngestRequest {
  std::string source_path;                 ///< used as given
  std::optional<std::string> source_kind;  ///< else the inspection's input kind
  std::optional<std::string> title;        ///< else each trace's own id
  std::optional<std::string> source_uri;   ///< else the source path

  bool operator==(const TraceBundleIngestRequest&) const = default;
};

/// Reads the request from an object (camelCase keys, unknown keys ignored) or an array of
/// exactly four values; named "struct TraceBundleIngestRequest" in messages.
const json::RecordSpec<TraceBundleIngestRequest>& ingest_request_spec();
void from_json(const nlohmann::json& j, TraceBundleIngestRequest& r);

struct TraceBundleIngestResult {
  std::string compatibility_level;
  bool trusted = false;  ///< this store's decision
  bool duplicate = false;
  std::string input_digest;
  std::optional<std::string> bundle_digest;   ///< normalized
  std::optional<std::string> archive_digest;  ///< verified; trusted bundles only
  std::vector<TraceRecord> traces;
  nlohmann::json validation;  ///< the document's report, unchanged
};

/// compatibilityLevel, trusted, duplicate, inputDigest, bundleDigest, archiveDigest, traces,
/// validation, in that order.
void to_json(nlohmann::ordered_json& j, const TraceBundleIngestResult& r);

/// An ingest's result and the event its commit journaled (none for a duplicate).
struct IngestOutcome {
  TraceBundleIngestResult result;
  std::optional<storage::AppEvent> event;
};

/// "{what} is larger than the {max_bytes} bytes a trace import takes".
std::string input_too_large(std::string_view what, std::uint64_t max_bytes);

/// Inspects the input at `input` in a fresh "inspect-..." folder under `staging_root`: a seal in
/// process, anything else with the trace tool's "inspect-input". A regular file larger than the
/// settings' max_input_bytes is refused before anything is read. The folder is removed on every
/// outcome, once the result (which holds it for its archive) is gone.
InspectedInput inspect_input(const std::filesystem::path& input, const std::filesystem::path& staging_root,
                             const TraceToolSettings& tool);

/// Whether a decoded inspection may be trusted: the producer says so, the report is valid, the
/// bundle is self-contained, its level is native, legacy_native or migrated, it names its bundle
/// and archive digests, and the archive is at hand.
bool is_trusted(const InspectedInput& input);

}  // namespace orvex::data
