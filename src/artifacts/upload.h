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
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/http_client.h"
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

/// One hosted upload as the protocol sees it: where prepare and finalize go, what their bodies
/// carry and how their failures are worded. Visual and report seals differ only in these.
struct UploadExchange {
  /// The backend URL without trailing "/"; a committed URL that begins with "/" goes behind it.
  std::string base;
  /// Appended to `base` for prepare ("/artifacts/v1/forgeway/prepare").
  std::string prepare_path;
  /// Finalize goes to base + scope + "/" + publication id + "/finalize".
  std::string finalize_scope;
  /// The identity members of the prepare body; "objects" (one descriptor per member) is added.
  nlohmann::json prepare_body;
  nlohmann::json finalize_body;
  /// Transport contexts and the start of the status messages ("prepare private visual upload").
  std::string prepare_context;
  std::string member_context;
  std::string finalize_context;
  /// The finalize answer's key of the committed status: "state" (visuals) or "status" (reports).
  std::string status_key = "state";
  /// Whether the service's answers may also be arrays of their fields in order.
  bool answers_as_arrays = false;
  /// Refuse a committed URL naming index.html directly.
  bool refuse_direct_index = false;
  /// The seal's receipt digest, the key of every upload record written.
  std::string receipt_digest;
};

/// The lock that keeps shares of one seal (by receipt digest) in this process one after the
/// other, so the second finds the first one's committed row. Held while the pointer lives.
std::shared_ptr<std::mutex> share_lock(std::string_view receipt_digest);
/// Throws unless `url` is https, or plain http to a loopback host: bundle bytes and the API key
/// travel in the clear only to this machine.
void require_secure_upload_url(std::string_view url);
/// Sends `request`; a transport failure gains `context`.
http::Response send_hosted(const http::Client& client, const http::Request& request, std::string_view context);
/// Sends `request` with the account key (http::send_with_key, every answer's body read). A URL
/// the key may not go to is refused as require_secure_upload_url words it; a failure before an
/// answer, or a 2xx body that cannot be read, gains `context`.
http::Response send_hosted_with_key(const http::Client& client, http::Request request, std::string_view api_key,
                                    std::string_view context);
/// "{what} failed ({status}): {body}", the body read as UTF-8 with bad sequences replaced.
std::string refused_status(std::string_view what, const http::Response& response);
/// An upload record of the seal in `state`, updated now, every other member absent.
visuals::VisualUpload upload_record(std::string_view receipt_digest, std::string state);

/// Strict readers of the two answers: every key required ("missing field `k`"); the committed
/// status is read from `status_key`.
ForgewayPrepareResponse read_prepare_response(std::string_view body, bool arrays = false);
ForgewayCommittedResponse read_committed_response(std::string_view body, std::string_view status_key = "state",
                                                  bool arrays = false);

/// Reads each member's bytes from the store `kind` by its digest and checks them against it.
/// Throws the store's error or "local {path} no longer matches its sealed digest".
std::vector<BundleMember> read_bundle_members(const storage::ContentStore& store, std::string_view kind,
                                              std::vector<BundleMember> members);
/// The visual seal's three files from "artifact_bundles", in logical-path order (data.json,
/// index.html, receipt.json).
std::vector<BundleMember> read_bundle_members(const storage::ContentStore& store, const visuals::VisualSeal& seal);

/// Records one intermediate state of an upload (the registry's write_upload).
using UploadWriter = std::function<void(const visuals::VisualUpload&)>;

/// Runs prepare, the uploads the service asks for, and finalize, writing the "uploading" and
/// "finalizing" states through `write_upload`. Returns the committed record, not yet stored.
/// Uploads go over https, or plain http to a loopback host only; no redirect is followed and
/// each request is limited to kUploadRequestLimit. Throws the first failure: "Share requires a
/// signed-in Orvex account" (a blank key), the exchange's transport contexts and their status
/// messages, "backend requested an undeclared bundle member", "backend upload target digest
/// differs for {path}", "committed upload identity differs from its preparation" and, where
/// refused, "private Report URL must not be a direct index.html asset".
visuals::VisualUpload perform_upload(const UploadExchange& exchange, std::string_view api_key,
                                     const std::vector<BundleMember>& members, const UploadWriter& write_upload);

/// The exchange of a visual seal against `base_url` (the backend URL without trailing "/").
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
