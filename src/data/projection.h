// Projections: JSON views of one trace made for one consumer (for example the rollout
// inspector). A projection imported with its bundle is read straight out of the trusted
// archive that carries it; otherwise the one kind that can be made on demand,
// "rollout-inspector", is derived by running the trace tool on the newest trusted archive that
// holds the trace, in a staging folder that is removed afterwards. Nothing here writes to the
// database or the content store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "data/trace_tool.h"
#include "storage/sqlite.h"

namespace orvex::data {

/// The largest projection payload read, from an archive or from the trace tool (64 MiB).
inline constexpr std::uint64_t kMaxProjectionBytes = 64ull << 20;
/// The largest standard output of a trace tool run that is read (16 MiB).
inline constexpr std::size_t kMaxToolOutputBytes = 16u << 20;
/// The one kind that can be derived on demand.
inline constexpr std::string_view kOnDemandProjectionKind = "rollout-inspector";

/// A projection as the page receives it.
struct ResolvedTraceProjection {
  std::string trace_digest;     ///< canonical form
  std::string projection_kind;  ///< as requested
  std::string projection_schema;
  std::string payload_digest;  ///< as recorded, never recomputed
  std::string relative_path;   ///< entry name in the archive, or path in the extracted bundle
  nlohmann::json payload;

  bool operator==(const ResolvedTraceProjection&) const = default;
};

/// traceDigest, projectionKind, projectionSchema, payloadDigest, relativePath, payload.
void to_json(nlohmann::ordered_json& j, const ResolvedTraceProjection& p);

/// A projection derived by the trace tool.
struct DerivedTraceProjection {
  std::string projection_schema;
  std::string payload_digest;
  std::string relative_path;
  nlohmann::json payload;
};

/// What the projection cache knows of a trace and kind: the newest trusted archive carrying it.
struct CachedProjection {
  std::string projection_schema;
  std::string payload_digest;
  std::string archive_path;
  std::string relative_path;
};

/// The cache row of the canonical digest and kind joined to the newest trusted bundle that
/// holds the trace and carries a "projection" asset of that role; nullopt on a miss.
std::optional<CachedProjection> find_cached_projection(storage::Connection& conn, std::string_view digest,
                                                       std::string_view kind);

/// The archive of the newest trusted bundle holding the trace, or nullopt.
std::optional<std::string> find_trusted_archive(storage::Connection& conn, std::string_view digest);

/// Reads the entry `relative_path` of the ZIP archive at `archive_path`, at most
/// kMaxProjectionBytes (a larger declared size, or more bytes than declared, fails), and
/// returns its JSON document's "payload" member, or the whole document when it has none.
nlohmann::json read_archived_payload(const std::filesystem::path& archive_path, const std::string& relative_path);

/// The payload of a projection document: its member "payload" when it is an object that has
/// one (null included), else the whole document.
nlohmann::json projection_payload(nlohmann::json document);

/// Derives a projection of the trace from a trusted archive with the trace tool's "extract"
/// and "project" runs, in a fresh "project-..." folder under `staging_root` that is removed on
/// every outcome. See the failure texts at the definition.
DerivedTraceProjection project_trace_archive(const std::filesystem::path& staging_root,
                                             const std::filesystem::path& archive_path, std::string_view trace_digest,
                                             std::string_view projection_kind, const TraceToolSettings& tool);

}  // namespace orvex::data
