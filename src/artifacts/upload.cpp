/*
 * Carries a sealed bundle from the local store to the hosted service and keeps the seal's upload
 * row in step. share_seal loads the seal, takes its lock, verifies the member bytes and calls the
 * visual overload of perform_upload, which only fills an UploadExchange for the general overload.
 * That one talks to the service and reports progress through a callback, so it needs no database
 * itself. The service's answers are read through record specs built once per process, and the
 * identity returned at finalize must match the one given at prepare before a committed record
 * comes back.
 */
#include "artifacts/upload.h"

#include <memory>
#include <mutex>
#include <variant>

#include "artifacts/bundle.h"
#include "artifacts/seal.h"
#include "artifacts/seal_rows.h"
#include "core/digest.h"
#include "core/error.h"
#include "core/http_client.h"
#include "core/json_reader.h"
#include "core/keyed_locks.h"
#include "core/keyed_request.h"
#include "core/text.h"
#include "core/time.h"
#include "core/url.h"
#include "storage/journal.h"

namespace orvex::artifacts {
namespace {

// The order of the field calls matters when `arrays` is set: it is the order of the elements in
// the array form, so a field inserted in the middle shifts the ones after it. Without `arrays`
// only the object form is accepted.
json::RecordSpec<ForgewayUploadTarget> make_target_spec(bool arrays) {
  using R = ForgewayUploadTarget;
  auto spec = json::RecordSpec<R>("ForgewayUploadTarget")
                  .field("logical_path", &R::logical_path)
                  .field("digest_sha256", &R::digest_sha256)
                  .field("upload_url", &R::upload_url)
                  .field("required_headers", &R::required_headers);
  if (!arrays) spec.object_only();
  return spec;
}

// Picks one of two specs that live as function statics, so the returned reference stays valid and
// concurrent first calls are synchronized by the language. The nested targets follow the same flag
// as the outer record: arrays are accepted at both levels or at neither.
const json::RecordSpec<ForgewayPrepareResponse>& prepare_spec(bool arrays) {
  using R = ForgewayPrepareResponse;
  const auto make = [](bool with_arrays) {
    // Static so that the nested specs outlive this call, however the outer spec refers to them.
    static const auto targets = make_target_spec(false);
    static const auto array_targets = make_target_spec(true);
    auto spec = json::RecordSpec<R>("ForgewayPrepareResponse")
                    .field("publication_id", &R::publication_id)
                    .field("collection_id", &R::collection_id)
                    .field("revision", &R::revision)
                    .field("manifest_digest", &R::manifest_digest)
                    .field("upload_targets", &R::upload_targets, with_arrays ? array_targets : targets);
    if (!with_arrays) spec.object_only();
    return spec;
  };
  static const auto objects = make(false);
  static const auto any = make(true);
  return arrays ? any : objects;
}

// The status key is part of a spec, so each pair of key and form has its own cached spec, four in
// all. All four are built on the first call, whichever is asked for.
const json::RecordSpec<ForgewayCommittedResponse>& committed_spec(std::string_view status_key, bool arrays) {
  using R = ForgewayCommittedResponse;
  const auto make = [](const char* key, bool with_arrays) {
    auto spec = json::RecordSpec<R>("ForgewayCommittedResponse")
                    .field("publication_id", &R::publication_id)
                    .field("collection_id", &R::collection_id)
                    .field("revision", &R::revision)
                    .field("manifest_digest", &R::manifest_digest)
                    .field(key, &R::state)
                    .field("committed_url", &R::committed_url);
    if (!with_arrays) spec.object_only();
    return spec;
  };
  static const auto state = make("state", false);
  static const auto state_any = make("state", true);
  static const auto status = make("status", false);
  static const auto status_any = make("status", true);
  // Anything other than "status" selects the "state" specs; an unknown key is not reported here.
  if (status_key == "status") return arrays ? status_any : status;
  return arrays ? state_any : state;
}

}  // namespace

std::shared_ptr<std::mutex> share_lock(std::string_view receipt_digest) {
  // One table for the whole process, so separate callers naming the same digest meet at the same
  // lock.
  static KeyedLocks locks;
  return locks.lock_for(receipt_digest);
}

// Text that does not parse as a URL, a scheme other than http or https, and http to a remote host
// all end in the same message.
void require_secure_upload_url(std::string_view url) {
  const std::optional<Url> parsed = Url::try_parse(url);
  const bool ok = parsed && (parsed->scheme() == "https" || (parsed->scheme() == "http" && parsed->is_loopback_host()));
  if (!ok) throw Error("artifact upload URL must use https (http is allowed only for loopback)");
}

// Adds no account key. The member PUTs use this one, since their URLs are chosen by the service
// and may lead to another host than the backend.
http::Response send_hosted(const http::Client& client, const http::Request& request, std::string_view context) {
  return with_context(std::string(context), [&] { return client.send(request); });
}

// Returns an answer of whatever status, so callers must test ok() themselves; only a request that
// yields no usable answer throws. `request` is taken by value because it is moved into the send.
http::Response send_hosted_with_key(const http::Client& client, http::Request request, std::string_view api_key,
                                    std::string_view context) {
  std::variant<http::Response, http::KeyedFailure> answer =
      http::send_with_key(client, std::move(request), api_key, http::ReplyBodies::all);
  if (auto* reply = std::get_if<http::Response>(&answer)) return std::move(*reply);
  http::KeyedFailure& failure = std::get<http::KeyedFailure>(answer);
  // Thrown without `context`, so that the text equals that of require_secure_upload_url.
  if (failure.kind == http::KeyedFailure::Kind::refused_url) {
    throw Error("artifact upload URL must use https (http is allowed only for loopback)");
  }
  // The underlying error is preferred when there is one; otherwise a new one is made from the
  // detail text.
  throw (failure.error ? std::move(*failure.error) : Error(failure.detail)).context(std::string(context));
}

// The service's own explanation becomes part of the message, and through share_seal also part of
// the "failed" row.
std::string refused_status(std::string_view what, const http::Response& response) {
  return std::string(what) + " failed (" + response.status_text() + "): " + utf8_lossy(response.body);
}

visuals::VisualUpload upload_record(std::string_view receipt_digest, std::string state) {
  visuals::VisualUpload upload;
  upload.receipt_digest = std::string(receipt_digest);
  upload.state = std::move(state);
  upload.updated_at = time::now_rfc3339();
  return upload;
}

ForgewayPrepareResponse read_prepare_response(std::string_view body, bool arrays) {
  return prepare_spec(arrays).read_text(body);
}

ForgewayCommittedResponse read_committed_response(std::string_view body, std::string_view status_key, bool arrays) {
  return committed_spec(status_key, arrays).read_text(body);
}

// Works on its own copy of the list: the caller supplies path, digest and media type, and the
// bytes are filled in here. The first mismatch throws, so a partly verified list is never
// returned. Digests are compared as text and must therefore be written the way sha256_hex writes
// them.
std::vector<BundleMember> read_bundle_members(const storage::ContentStore& store, std::string_view kind,
                                              std::vector<BundleMember> members) {
  for (BundleMember& member : members) {
    member.bytes = store.get_bytes(kind, member.digest);
    if (sha256_hex(member.bytes) != member.digest) {
      throw Error("local " + member.logical_path + " no longer matches its sealed digest");
    }
  }
  return members;
}

std::vector<BundleMember> read_bundle_members(const storage::ContentStore& store, const visuals::VisualSeal& seal) {
  // The last field of each entry is the still empty `bytes`, filled by the overload above.
  return read_bundle_members(store, kBundleStoreKind,
                             {{std::string(kDataPath), seal.data_digest, std::string(kDataMediaType), {}},
                              {std::string(kIndexPath), seal.index_digest, std::string(kIndexMediaType), {}},
                              {std::string(kReceiptPath), seal.receipt_digest, std::string(kReceiptMediaType), {}}});
}

// `members` must already hold their bytes, because the announced sizes are taken from them. The
// key and the base URL are checked before anything is sent, and `write_upload` is first called
// after prepare has succeeded. It runs on the calling thread between requests, so an exception
// from it ends the exchange.
visuals::VisualUpload perform_upload(const UploadExchange& exchange, std::string_view api_key,
                                     const std::vector<BundleMember>& members, const UploadWriter& write_upload) {
  if (is_blank(api_key)) throw Error("Share requires a signed-in Orvex account");
  require_secure_upload_url(exchange.base);
  http::ClientOptions options;
  options.timeout = kUploadRequestLimit;
  // A redirect would lead to a URL that require_secure_upload_url has not seen, so none is
  // followed.
  options.max_redirects = 0;
  const http::Client client(options);

  nlohmann::json prepare_body = exchange.prepare_body;
  // Replaces any "objects" already in the copied body; the reference then fills the array in
  // place.
  nlohmann::json& objects = prepare_body["objects"] = nlohmann::json::array();
  for (const BundleMember& m : members) {
    objects.push_back({{"logical_path", m.logical_path},
                       {"digest_sha256", m.digest},
                       {"size_bytes", m.bytes.size()},
                       {"media_type", m.media_type}});
  }
  const http::Response prepared =
      send_hosted_with_key(client, http::Request::post(exchange.base + exchange.prepare_path).json(prepare_body),
                           api_key, exchange.prepare_context);
  // Tested before parsing, since a refusal need not have the shape of a prepare answer.
  if (!prepared.ok()) throw Error(refused_status(exchange.prepare_context, prepared));
  const ForgewayPrepareResponse plan = read_prepare_response(prepared.body, exchange.answers_as_arrays);

  // From here on the record carries the service's ids, so the row names the publication before the
  // first file is sent.
  visuals::VisualUpload progress = upload_record(exchange.receipt_digest, "uploading");
  progress.collection_id = plan.collection_id;
  progress.publication_id = plan.publication_id;
  progress.publication_revision = plan.revision;
  write_upload(progress);

  // Follows the service's list, not the local one. With three members and a single target for
  // data.json, one PUT is made; with an empty list the exchange goes straight to finalize.
  for (const ForgewayUploadTarget& target : plan.upload_targets) {
    const auto member = std::find_if(members.begin(), members.end(),
                                     [&](const BundleMember& m) { return m.logical_path == target.logical_path; });
    // Must come before `member` is dereferenced below.
    if (member == members.end()) throw Error("backend requested an undeclared bundle member");
    // Ensures that the service expects exactly the content about to be sent under this path.
    if (target.digest_sha256 != member->digest) {
      throw Error("backend upload target digest differs for " + member->logical_path);
    }
    // Checked for each target, because the earlier check covered only the backend's base URL.
    require_secure_upload_url(target.upload_url);
    http::Request put = http::Request::put(target.upload_url).body(member->bytes, "");
    for (const auto& [name, value] : target.required_headers) put.header(name, value);
    const http::Response uploaded = send_hosted(client, put, exchange.member_context);
    if (!uploaded.ok()) {
      throw Error("upload failed for " + member->logical_path + " (" + uploaded.status_text() + ")");
    }
  }

  // The same record is reused so that the ids stay in it; its time was set at creation and has to
  // be renewed by hand.
  progress.state = "finalizing";
  progress.updated_at = time::now_rfc3339();
  write_upload(progress);

  // The publication id comes from the service: encoded, it can only name one path segment.
  const std::string finalize_url =
      exchange.base + exchange.finalize_scope + "/" + percent_encode(plan.publication_id) + "/finalize";
  const http::Response finalized =
      send_hosted_with_key(client, http::Request::post(finalize_url).json(exchange.finalize_body), api_key,
                           exchange.finalize_context);
  if (!finalized.ok()) throw Error(refused_status(exchange.finalize_context, finalized));
  const ForgewayCommittedResponse committed =
      read_committed_response(finalized.body, exchange.status_key, exchange.answers_as_arrays);
  // A success status alone is not enough. If prepare announced revision 4 and finalize answers
  // with 5, this throws and no committed record is returned, even when the state reads
  // "committed".
  if (committed.state != "committed" || committed.publication_id != plan.publication_id ||
      committed.collection_id != plan.collection_id || committed.revision != plan.revision ||
      committed.manifest_digest != plan.manifest_digest) {
    throw Error("committed upload identity differs from its preparation");
  }
  // Looks at the URL as the service sent it, before the base is put in front: "/r/7/index.html" is
  // refused, "/r/7/" passes.
  if (exchange.refuse_direct_index && committed.committed_url.size() >= 10 &&
      committed.committed_url.ends_with("index.html")) {
    throw Error("private Report URL must not be a direct index.html asset");
  }

  visuals::VisualUpload done = upload_record(exchange.receipt_digest, "committed");
  done.collection_id = committed.collection_id;
  done.publication_id = committed.publication_id;
  done.publication_revision = committed.revision;
  // A path such as "/v/9" is joined to the base with a single slash, as the base has none at its
  // end; any other form is kept unchanged.
  done.committed_url =
      committed.committed_url.starts_with('/') ? exchange.base + committed.committed_url : committed.committed_url;
  return done;
}

// Leaves status_key, answers_as_arrays and refuse_direct_index at their defaults, so visual
// answers must be objects with a "state" key, and a URL ending in index.html is accepted.
visuals::VisualUpload perform_upload(std::string_view base_url, std::string_view api_key,
                                     const visuals::VisualSeal& seal, const std::vector<BundleMember>& members,
                                     const UploadWriter& write_upload) {
  UploadExchange exchange;
  exchange.base = std::string(base_url);
  exchange.prepare_path = "/artifacts/v1/forgeway/prepare";
  exchange.finalize_scope = "/artifacts/v1/forgeway";
  exchange.prepare_body = {{"schema_version", kUploadSchema},
                           {"visual_id", seal.visual_id},
                           {"visual_revision", seal.visual_revision},
                           {"receipt_digest", seal.receipt_digest},
                           {"bundle_schema_version", seal.schema_version}};
  exchange.finalize_body = {
      {"schema_version", kUploadSchema}, {"visual_id", seal.visual_id}, {"receipt_digest", seal.receipt_digest}};
  exchange.prepare_context = "prepare private visual upload";
  exchange.member_context = "upload sealed bundle member";
  exchange.finalize_context = "finalize private visual upload";
  exchange.receipt_digest = seal.receipt_digest;
  return perform_upload(exchange, api_key, members, write_upload);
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
  // An absent key stops here and no row is written. A present but blank key is caught later in
  // perform_upload and does leave a "failed" row.
  if (!api_key) throw Error("Share requires a signed-in Orvex account");
  const visuals::VisualSealBundle bundle = load_seal_bundle(database, store, receipt_digest);
  const visuals::VisualSeal& seal = bundle.seal;

  // Declared before the guard, so the guard unlocks first and the mutex is still alive when it
  // does.
  const std::shared_ptr<std::mutex> lock = share_lock(seal.receipt_digest);
  const std::lock_guard hold(*lock);
  // Has to be read under the lock: otherwise two shares could both find no committed row and both
  // upload.
  if (std::optional<visuals::VisualUpload> existing = upload_status(database, seal.receipt_digest);
      existing && existing->state == "committed") {
    return ShareOutcome{std::move(*existing), std::nullopt, {{"kind", "visual.upload.idempotent"}}};
  }
  // Comes before the "prepared" row and outside the try block, so a local file that fails its
  // digest check leaves the existing row as it was.
  const std::vector<BundleMember> members = read_bundle_members(store, seal);
  write_upload(database, upload_record(seal.receipt_digest, "prepared"));

  // The paths appended later begin with "/", so all trailing slashes go, not just one.
  std::string base(backend_url);
  while (base.ends_with('/')) base.pop_back();
  visuals::VisualUpload committed;
  try {
    committed = perform_upload(base, *api_key, seal, members,
                               [&](const visuals::VisualUpload& upload) { write_upload(database, upload); });
  } catch (const Error& failure) {
    // A new record, so the ids of the abandoned publication are not part of it.
    visuals::VisualUpload failed = upload_record(seal.receipt_digest, "failed");
    failed.error = failure.message();
    write_upload(database, failed);
    // Rethrows the original error with its contexts, although the row holds only its message.
    throw;
  }

  storage::EventAppend append;
  append.source = storage::EventSource::Visual;
  append.kind = "visual.upload.committed";
  append.payload = {{"receiptDigest", committed.receipt_digest},
                    {"publicationId", json::or_null(committed.publication_id)},
                    {"committedUrl", json::or_null(committed.committed_url)}};
  // Runs while the seal's lock is still held, so a waiting share sees the committed row once it
  // gets its turn.
  storage::AppEvent event = database.run_transaction([&](storage::Connection& conn) {
    upsert_upload(conn, committed);
    return storage::append_event(conn, append);
  });
  // Converted first, because `event` is moved into the outcome on the next line.
  nlohmann::json result = event;
  return ShareOutcome{std::move(committed), std::move(event), std::move(result)};
}

}  // namespace orvex::artifacts
