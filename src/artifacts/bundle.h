// The sealed artifact bundle "orvex.artifact-bundle.v1": three files that open in any browser
// without a network. data.json holds everything the page shows, index.html is a locked-down page
// with the viewer script and the data embedded, and receipt.json names the bundle and the
// SHA-256 digest and size of the other two. JSON members are canonical (keys in byte order,
// compact, one final line feed) and nothing in them depends on the time of sealing, so sealing
// an unchanged revision again gives byte-identical files.
//
// This file holds the pure pieces: the helpers that shape the documents and build_visual_bundle,
// which assembles all three from a loaded visual. Storing and recording a seal is seal.h's.
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "visuals/annotation.h"
#include "visuals/visual_record.h"

namespace orvex::artifacts {

inline constexpr std::string_view kBundleSchema = "orvex.artifact-bundle.v1";
inline constexpr std::string_view kCompilerName = "forgeway";
inline constexpr std::string_view kCompilerVersion = "0.4.0";
/// The content-store kind that holds bundle files.
inline constexpr std::string_view kBundleStoreKind = "artifact_bundles";

inline constexpr std::string_view kDataPath = "data.json";
inline constexpr std::string_view kIndexPath = "index.html";
inline constexpr std::string_view kReceiptPath = "receipt.json";
inline constexpr std::string_view kDataMediaType = "application/vnd.orvex.artifact-bundle-data+json";
inline constexpr std::string_view kIndexMediaType = "text/html; charset=utf-8";
inline constexpr std::string_view kReceiptMediaType = "application/vnd.orvex.artifact-bundle-receipt+json";

/// The page title of every sealed visual.
inline constexpr std::string_view kSealedPageTitle = "Sealed Forgeway visual";

/// The canonical bytes of a JSON value: keys in ascending byte order at every depth, compact,
/// followed by exactly one line feed.
std::string canonical_json(const nlohmann::json& value);

/// True when `metadata` holds an object "qualityGate" whose "ready" is true and whose
/// "revision" is an integer equal to `revision`.
bool passes_quality_gate(const nlohmann::json& metadata, std::int64_t revision);

/// Replaces every object whose "kind" is exactly "live_sse" by an inline binding of its frozen
/// "snapshot" (moved to "data"; "source", "poll_url" and "pollUrl" dropped), at any depth.
/// Throws orvex::Error "live SSE binding has no frozen snapshot".
nlohmann::json freeze_bindings(const nlohmann::json& bindings);

/// {"kind": "trace_v5", "id": trace id} when the visual has a trace, then {"kind": "run", ...}.
nlohmann::json evidence_refs(const visuals::VisualRecord& record);

/// One "{path} is missing" per JSON null in the frozen bindings, from the path "bindings";
/// members in key order, array elements as "[index]".
std::vector<std::string> declared_limitations(const nlohmann::json& frozen);

/// The annotations (in the registry's order) that a seal of `revision` carries: those not
/// tombstoned and made for that revision or an earlier one, in their JSON form.
nlohmann::json overlay_array(const std::vector<visuals::VisualAnnotation>& annotations, std::int64_t revision);
/// sha256_hex of the canonical JSON of overlay_array.
std::string overlay_digest(const std::vector<visuals::VisualAnnotation>& annotations, std::int64_t revision);

/// The sealed page: fixed head and stylesheets, the data embedded as compact sorted JSON made
/// safe for the page (json::for_html: no "<" in it, so the data element always closes where it
/// should, whatever the data holds), and the viewer script marked with `runtime_digest`.
std::string build_index_html(const nlohmann::json& data, std::string_view runtime_digest);

/// The three files of one sealed revision, with their digests.
struct BundleFiles {
  nlohmann::json data;
  nlohmann::json receipt;
  std::string index_html;
  std::string data_json;
  std::string receipt_json;
  std::string index_digest;
  std::string data_digest;
  std::string receipt_digest;
  std::string runtime_digest;
};

/// Builds the bundle of `revision` of the visual: freezes the bindings, gathers the overlay,
/// evidence and limitations, scans the data document and the page, and writes all three files.
/// The quality gate and the choice of revision are the caller's (seal.h). Throws the first
/// failure: a live binding without a snapshot, or a policy scan's refusal.
BundleFiles build_visual_bundle(const visuals::VisualRecord& record, const visuals::VisualRevision& revision,
                                const std::vector<visuals::VisualAnnotation>& annotations);

}  // namespace orvex::artifacts
