// Sharing a seal privately through the hosted artifact service: prepare (the service learns the
// bundle's identity and members and answers with one upload target per member it wants), one PUT
// per target, then finalize, which answers with the committed URL. Each step's state is written
// to the seal's visual_uploads row, so the page can follow it and a committed share is never
// repeated. Only the committed state is journaled ("visual.upload.committed").
//
// share_seal is the whole sequence on a data root; perform_upload speaks the protocol alone and
// records its intermediate states through a callback. Both block on HTTP and the database (run
// them on a worker). Two shares of one seal in this process run one after the other, so a second
// one finds the first one's committed row. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/app_event.h"
#include "storage/content_store.h"
#include "storage/database.h"
#include "visuals/seal_records.h"

namespace orvex::artifacts {

inline constexpr std::string_view kUploadSchema = "orvex.forgeway-artifact-upload.v1";
/// The limit of each upload request, from connecting until the answer's body is read.
inline constexpr std::chrono::seconds kUploadRequestLimit{90};

/// One file of a sealed bundle as it is uploaded.
struct BundleMember {
  std::string logical_path;
  /// The digest the seal stored it under.
  std::string digest;
  std::string media_type;
  std::string bytes;
};

/// One file the service asks for.
struct ForgewayUploadTarget {
  std::string logical_path;
  std::string digest_sha256;
  /// Absolute URL the file is PUT to.
  std::string upload_url;
  /// Sent with the PUT, in name order, and nothing else.
  std::map<std::string, std::string> required_headers;
};

/// The service's answer to prepare; other keys of the answer are ignored.
struct ForgewayPrepareResponse {
  std::string publication_id;
  std::string collection_id;
  std::int64_t revision = 0;
  std::string manifest_digest;
  std::vector<ForgewayUploadTarget> upload_targets;
};

/// The service's answer to finalize; other keys of the answer are ignored.
struct ForgewayCommittedResponse {
  std::string publication_id;
  std::string collection_id;
  std::int64_t revision = 0;
  std::string manifest_digest;
  std::string state;
  std::string committed_url;
};

/// Strict readers of the two answers: every key required ("missing field `k`").
ForgewayPrepareResponse read_prepare_response(std::string_view body);
ForgewayCommittedResponse read_committed_response(std::string_view body);

/// The seal's three files from the store kind "artifact_bundles", in logical-path order
/// (data.json, index.html, receipt.json), each checked against the digest it was read by.
/// Throws the store's error or "local {path} no longer matches its sealed digest".
std::vector<BundleMember> read_bundle_members(const storage::ContentStore& store, const visuals::VisualSeal& seal);

/// Records one intermediate state of an upload (the registry's write_upload).
using UploadWriter = std::function<void(const visuals::VisualUpload&)>;

/// Runs prepare, the uploads the service asks for, and finalize against `base_url` (the backend
/// URL without trailing "/"), writing the "uploading" and "finalizing" states through
/// `write_upload`. Returns the committed record, not yet stored. Uploads go over https, or
/// plain http to a loopback host only. Throws the first failure, among them "Share requires a
/// signed-in Orvex account" (a blank key), the transport contexts "prepare private visual
/// upload", "upload sealed bundle member" and "finalize private visual upload", their status
/// messages, "backend requested an undeclared bundle member", "backend upload target digest
/// differs for {path}" and "committed upload identity differs from its preparation".
visuals::VisualUpload perform_upload(std::string_view base_url, std::string_view api_key,
                                     const visuals::VisualSeal& seal, const std::vector<BundleMember>& members,
                                     const UploadWriter& write_upload);

struct ShareOutcome {
  /// The final upload record.
  visuals::VisualUpload upload;
  /// The journaled "visual.upload.committed" event; absent when the seal was committed before.
  std::optional<storage::AppEvent> event;
  /// The event as JSON, or the marker {"kind": "visual.upload.idempotent"}.
  nlohmann::json result;
};

/// Shares the seal with that receipt digest. A seal whose upload row is "committed" is returned
/// as it is with the idempotence marker, contacting nothing; any other state starts over from
/// "prepared". A failed attempt leaves a "failed" row holding the failure's outermost message
/// and is thrown; a successful one stores the committed row and appends its journal event in
/// one transaction. The caller publishes `event` after the call.
ShareOutcome share_seal(const storage::Database& database, const storage::ContentStore& store,
                        std::string_view receipt_digest, std::string_view backend_url,
                        const std::optional<std::string>& api_key);

/// The seal's upload row, or nothing (the registry's upload_status).
std::optional<visuals::VisualUpload> upload_status(const storage::Database& database, std::string_view receipt_digest);

/// Stores one upload record on a fresh connection, outside any transaction.
void write_upload(const storage::Database& database, const visuals::VisualUpload& upload);

}  // namespace orvex::artifacts
