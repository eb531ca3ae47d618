#include "artifacts/upload.h"

#include <memory>
#include <mutex>
#include <unordered_map>

#include "artifacts/bundle.h"
#include "artifacts/seal.h"
#include "artifacts/seal_rows.h"
#include "core/error.h"
#include "core/http_client.h"
#include "core/json_reader.h"
#include "core/text.h"
#include "core/time.h"
#include "core/url.h"
#include "storage/journal.h"

namespace orvex::artifacts {
namespace {

const json::RecordSpec<ForgewayUploadTarget>& target_spec() {
  using R = ForgewayUploadTarget;
  static const auto spec = json::RecordSpec<R>("ForgewayUploadTarget")
                               .field("logical_path", &R::logical_path)
                               .field("digest_sha256", &R::digest_sha256)
                               .field("upload_url", &R::upload_url)
                               .field("required_headers", &R::required_headers)
                               .object_only();
  return spec;
}

const json::RecordSpec<ForgewayPrepareResponse>& prepare_spec() {
  using R = ForgewayPrepareResponse;
  static const auto spec = json::RecordSpec<R>("ForgewayPrepareResponse")
                               .field("publication_id", &R::publication_id)
                               .field("collection_id", &R::collection_id)
                               .field("revision", &R::revision)
                               .field("manifest_digest", &R::manifest_digest)
                               .field("upload_targets", &R::upload_targets, target_spec())
                               .object_only();
  return spec;
}

const json::RecordSpec<ForgewayCommittedResponse>& committed_spec() {
  using R = ForgewayCommittedResponse;
  static const auto spec = json::RecordSpec<R>("ForgewayCommittedResponse")
                               .field("publication_id", &R::publication_id)
                               .field("collection_id", &R::collection_id)
                               .field("revision", &R::revision)
                               .field("manifest_digest", &R::manifest_digest)
                               .field("state", &R::state)
                               .field("committed_url", &R::committed_url)
                               .object_only();
  return spec;
}

// Bundle bytes and the API key travel in the clear only to this machine.
void require_secure(std::string_view url) {
  const std::optional<Url> parsed = Url::try_parse(url);
  const bool ok = parsed && (parsed->scheme() == "https" || (parsed->scheme() == "http" && parsed->is_loopback_host()));
  if (!ok) throw Error("artifact upload URL must use https (http is allowed only for loopback)");
}

http::Response send(const http::Client& client, const http::Request& request, std::string_view context) {
  return with_context(std::string(context), [&] { return client.send(request); });
}

std::string failed_status(std::string_view what, const http::Response& response) {
  return std::string(what) + " failed (" + response.status_text() + "): " + utf8_lossy(response.body);
}

visuals::VisualUpload record(const visuals::VisualSeal& seal, std::string state) {
  visuals::VisualUpload upload;
  upload.receipt_digest = seal.receipt_digest;
  upload.state = std::move(state);
  upload.updated_at = time::now_rfc3339();
  return upload;
}

// One lock per receipt digest while a share of it runs in this process.
std::shared_ptr<std::mutex> share_lock(std::string_view receipt_digest) {
  static std::mutex guard;
  static std::unordered_map<std::string, std::weak_ptr<std::mutex>> locks;
  const std::lock_guard lock(guard);
  std::weak_ptr<std::mutex>& slot = locks[std::string(receipt_digest)];
  std::shared_ptr<std::mutex> held = slot.lock();
  if (!held) {
    held = std::make_shared<std::mutex>();
    slot = held;
  }
  std::erase_if(locks, [](const auto& entry) { return entry.second.expired(); });
  return held;
}

}  // namespace

ForgewayPrepareResponse read_prepare_response(std::string_view body) { return prepare_spec().read_text(body); }

ForgewayCommittedResponse read_committed_response(std::string_view body) { return committed_spec().read_text(body); }

std::vector<BundleMember> read_bundle_members(const storage::ContentStore& store, const visuals::VisualSeal& seal) {
  const std::pair<std::string_view, const std::string*> files[] = {
      {kDataPath, &seal.data_digest}, {kIndexPath, &seal.index_digest}, {kReceiptPath, &seal.receipt_digest}};
  const std::string_view media_types[] = {kDataMediaType, kIndexMediaType, kReceiptMediaType};
  std::vector<BundleMember> members;
  for (std::size_t i = 0; i < 3; ++i) {
    BundleMember member;
    member.logical_path = std::string(files[i].first);
    member.digest = *files[i].second;
    member.media_type = std::string(media_types[i]);
    member.bytes = store.get_bytes(kBundleStoreKind, member.digest);
    if (hex_sha256(member.bytes) != member.digest) {
      throw Error("local " + member.logical_path + " no longer matches its sealed digest");
    }
    members.push_back(std::move(member));
  }
  return members;
}

visuals::VisualUpload perform_upload(std::string_view base_url, std::string_view api_key,
                                     const visuals::VisualSeal& seal, const std::vector<BundleMember>& members,
                                     const UploadWriter& write_upload) {
  if (is_blank(api_key)) throw Error("Share requires a signed-in Orvex account");
  require_secure(base_url);
  const std::string base(base_url);
  http::ClientOptions options;
  options.timeout = kUploadRequestLimit;
  options.max_redirects = 0;
  const http::Client client(options);

  nlohmann::json objects = nlohmann::json::array();
  for (const BundleMember& m : members) {
    objects.push_back({{"logical_path", m.logical_path},
                       {"digest_sha256", m.digest},
                       {"size_bytes", m.bytes.size()},
                       {"media_type", m.media_type}});
  }
  const nlohmann::json prepare_body = {{"schema_version", kUploadSchema},
                                       {"visual_id", seal.visual_id},
                                       {"visual_revision", seal.visual_revision},
                                       {"receipt_digest", seal.receipt_digest},
                                       {"bundle_schema_version", seal.schema_version},
                                       {"objects", std::move(objects)}};
  const http::Response prepared = send(
      client, http::Request::post(base + "/artifacts/v1/forgeway/prepare").bearer(api_key).json(prepare_body),
      "prepare private visual upload");
  if (!prepared.ok()) throw Error(failed_status("prepare private visual upload", prepared));
  const ForgewayPrepareResponse plan = read_prepare_response(prepared.body);

  visuals::VisualUpload progress = record(seal, "uploading");
  progress.collection_id = plan.collection_id;
  progress.publication_id = plan.publication_id;
  progress.publication_revision = plan.revision;
  write_upload(progress);

  for (const ForgewayUploadTarget& target : plan.upload_targets) {
    const auto member = std::find_if(members.begin(), members.end(),
                                     [&](const BundleMember& m) { return m.logical_path == target.logical_path; });
    if (member == members.end()) throw Error("backend requested an undeclared bundle member");
    if (target.digest_sha256 != member->digest) {
      throw Error("backend upload target digest differs for " + member->logical_path);
    }
    require_secure(target.upload_url);
    http::Request put = http::Request::put(target.upload_url).body(member->bytes, "");
    for (const auto& [name, value] : target.required_headers) put.header(name, value);
    const http::Response uploaded = send(client, put, "upload sealed bundle member");
    if (!uploaded.ok()) {
      throw Error("upload failed for " + member->logical_path + " (" + uploaded.status_text() + ")");
    }
  }

  progress.state = "finalizing";
  progress.updated_at = time::now_rfc3339();
  write_upload(progress);

  const nlohmann::json finalize_body = {
      {"schema_version", kUploadSchema}, {"visual_id", seal.visual_id}, {"receipt_digest", seal.receipt_digest}};
  // The publication id comes from the service: encoded, it can only name one path segment.
  const std::string finalize_url = base + "/artifacts/v1/forgeway/" + percent_encode(plan.publication_id) + "/finalize";
  const http::Response finalized = send(client, http::Request::post(finalize_url).bearer(api_key).json(finalize_body),
                                        "finalize private visual upload");
  if (!finalized.ok()) throw Error(failed_status("finalize private visual upload", finalized));
  const ForgewayCommittedResponse committed = read_committed_response(finalized.body);
  if (committed.state != "committed" || committed.publication_id != plan.publication_id ||
      committed.collection_id != plan.collection_id || committed.revision != plan.revision ||
      committed.manifest_digest != plan.manifest_digest) {
    throw Error("committed upload identity differs from its preparation");
  }

  visuals::VisualUpload done = record(seal, "committed");
  done.collection_id = committed.collection_id;
  done.publication_id = committed.publication_id;
  done.publication_revision = committed.revision;
  done.committed_url =
      committed.committed_url.starts_with('/') ? base + committed.committed_url : committed.committed_url;
  return done;
}

std::optional<visuals::VisualUpload> upload_status(const storage::Database& database, std::string_view receipt_digest) {
  return database.run([&](storage::Connection& conn) { return load_upload(conn, receipt_digest); });
}

void write_upload(const storage::Database& database, const visuals::VisualUpload& upload) {
  database.run([&](storage::Connection& conn) { upsert_upload(conn, upload); });
}

ShareOutcome share_seal(const storage::Database& database, const storage::ContentStore& store,
                        std::string_view receipt_digest, std::string_view backend_url,
                        const std::optional<std::string>& api_key) {
  if (!api_key) throw Error("Share requires a signed-in Orvex account");
  const visuals::VisualSealBundle bundle = load_seal_bundle(database, store, receipt_digest);
  const visuals::VisualSeal& seal = bundle.seal;

  const std::shared_ptr<std::mutex> lock = share_lock(seal.receipt_digest);
  const std::lock_guard hold(*lock);
  if (std::optional<visuals::VisualUpload> existing = upload_status(database, seal.receipt_digest);
      existing && existing->state == "committed") {
    return ShareOutcome{std::move(*existing), std::nullopt, {{"kind", "visual.upload.idempotent"}}};
  }
  const std::vector<BundleMember> members = read_bundle_members(store, seal);
  write_upload(database, record(seal, "prepared"));

  std::string base(backend_url);
  while (base.ends_with('/')) base.pop_back();
  visuals::VisualUpload committed;
  try {
    committed = perform_upload(base, *api_key, seal, members,
                               [&](const visuals::VisualUpload& upload) { write_upload(database, upload); });
  } catch (const Error& failure) {
    visuals::VisualUpload failed = record(seal, "failed");
    failed.error = failure.message();
    write_upload(database, failed);
    throw;
  }

  storage::EventAppend append;
  append.source = storage::EventSource::Visual;
  append.kind = "visual.upload.committed";
  append.payload = {{"receiptDigest", committed.receipt_digest},
                    {"publicationId", json::or_null(committed.publication_id)},
                    {"committedUrl", json::or_null(committed.committed_url)}};
  storage::AppEvent event = database.run_transaction([&](storage::Connection& conn) {
    upsert_upload(conn, committed);
    return storage::append_event(conn, append);
  });
  nlohmann::json result = event;
  return ShareOutcome{std::move(committed), std::move(event), std::move(result)};
}

}  // namespace orvex::artifacts
