/*
 * Carries sealed reports to the hosted artifact service and back. Sharing takes a per-seal lock,
 * reads the bundle's files from the content store, runs the upload exchange and records each state
 * in the seal's upload row; promoting and unpublishing then act on the publication that the upload
 * produced. Opening goes the other way: a publication document names an asset root, three files
 * are fetched from under it, and a seal is rebuilt from their bytes. Requests carry the account's
 * key, so URLs that come from a caller or from an answer are held to the backend's origin before
 * they are used.
 */
#include "report_registry/hosting.h"

#include <algorithm>
#include <limits>
#include <map>

#include "artifacts/shared_bundle.h"
#include "artifacts/upload.h"
#include "core/digest.h"
#include "core/error.h"
#include "core/http_client.h"
#include "core/json.h"
#include "core/json_members.h"
#include "core/text.h"
#include "core/time.h"
#include "core/url.h"
#include "report_registry/sealing.h"
#include "report_registry/store.h"
#include "storage/journal.h"

namespace orvex::report_registry {
namespace {

// Paths appended to the result begin with "/", so a base written as "/api/" and one written as
// "/api" must come out alike; otherwise the joined path would hold a double slash.
std::string strip_slashes(std::string_view text) {
  return std::string(without_trailing_slashes(text));
}

// With no redirects allowed, the key that goes with a request is not carried on to an address
// named in an answer.
http::Client hosted_client() {
  http::ClientOptions options;
  options.timeout = kHostedRequestLimit;
  options.max_redirects = 0;
  return http::Client(options);
}

// The report side of the hosted upload protocol.
artifacts::UploadExchange report_exchange(std::string base, const reports::ReportSeal& seal) {
  // Fills in the report's part of the generic exchange; artifacts::perform_upload does the
  // sending. The receipt digest goes into both bodies and into the exchange itself, so prepare and
  // finalize speak of the same seal.
  artifacts::UploadExchange exchange;
  exchange.base = std::move(base);
  exchange.prepare_path = "/artifacts/v1/forgeway/reports/prepare";
  exchange.finalize_scope = "/artifacts/v1/forgeway/reports";
  exchange.prepare_body = {{"schema_version", kUploadSchema},
                           {"report_id", seal.report_id},
                           {"report_revision", seal.report_revision},
                           {"receipt_digest", seal.receipt_digest},
                           {"bundle_schema_version", seal.schema_version}};
  exchange.finalize_body = {
      {"schema_version", kUploadSchema}, {"report_id", seal.report_id}, {"receipt_digest", seal.receipt_digest}};
  exchange.prepare_context = "prepare private Report upload";
  exchange.member_context = "upload sealed Report bundle member";
  exchange.finalize_context = "finalize private Report upload";
  exchange.status_key = "status";
  exchange.answers_as_arrays = true;
  exchange.refuse_direct_index = true;
  exchange.receipt_digest = seal.receipt_digest;
  return exchange;
}

// The promote and unpublish calls share this URL and differ in the HTTP method, so a change here
// moves both.
std::string promote_url(std::string_view backend_url, std::string_view publication_id) {
  // Encoded, the publication id can only name one path segment of the service.
  return strip_slashes(backend_url) + "/artifacts/v1/forgeway/reports/" + percent_encode(publication_id) + "/promote";
}

// Takes the request by value because sending consumes it. The status is tested before the body is
// decoded, so a refusal is reported with its status and not as a malformed promotion.
reports::ReportPromotion promotion_call(http::Request request, std::string_view api_key, const std::string& what,
                                        const std::string& decode_context) {
  const http::Client client = hosted_client();
  const http::Response response = artifacts::send_hosted_with_key(client, std::move(request), api_key, what);
  if (!response.ok()) throw Error(artifacts::refused_status(what, response));
  return with_context(decode_context, [&] { return reports::read_promotion(response.body); });
}

// Ports are compared with the scheme's default filled in: an https URL without a port and one with
// ":443" are the same origin, while http and https on one host are not.
bool same_origin(const Url& a, const Url& b) {
  return a.scheme() == b.scheme() && a.host() == b.host() && a.port_or_default() == b.port_or_default();
}

// Walks down one key at a time and gives null at the first key that is missing. A member that
// exists with the JSON value null gives a non-null pointer, so callers still test the type. The
// result points into `doc` and must not outlive it.
const nlohmann::json* pointer(const nlohmann::json& doc, std::initializer_list<const char*> path) {
  const nlohmann::json* at = &doc;
  for (const char* key : path) {
    at = json::member(*at, key);
    if (!at) return nullptr;
  }
  return at;
}

// A receipt member: the declared digest and size must be the fetched file's.
void check_declared(const nlohmann::json& receipt, std::string_view path, std::string_view bytes) {
  const nlohmann::json* members = json::member(receipt, "members");
  if (members && members->is_array()) {
    for (const nlohmann::json& entry : *members) {
      const std::optional<std::string> logical = json::text_member(entry, "logical_path");
      // Entries without a textual path or for another file are passed over; the first entry with
      // this path decides, and a later duplicate is not looked at.
      if (!logical || *logical != path) continue;
      const std::optional<std::string> digest = json::text_member(entry, "digest_sha256");
      const nlohmann::json* size = json::member(entry, "size_bytes");
      // The sign is tested before the conversion, since -1 read as an unsigned 64-bit number would
      // become 18446744073709551615 instead of being refused as a size.
      const bool size_ok = size && size->is_number_integer() && !(size->is_number_integer() && *size < 0) &&
                           size->get<std::uint64_t>() == bytes.size();
      if (digest && *digest == sha256_hex(bytes) && size_ok) return;
      break;
    }
  }
  // A receipt without a member list, a file it does not list and a digest or size that differs all
  // end here with the same message.
  throw Error("hosted report " + std::string(path) + " does not match its receipt");
}

}  // namespace

ShareResult share_seal(const ReportRegistry& registry, std::string_view receipt_digest, std::string_view backend_url,
                       std::string_view api_key) {
  // Loads the whole bundle, so an unknown digest throws here, before an upload row is written or
  // the service contacted.
  const reports::ReportSeal seal = registry.get_seal(receipt_digest).seal;
  // Two approvals may share one seal at once; the second waits and finds the first committed.
  const std::shared_ptr<std::mutex> lock = artifacts::share_lock(seal.receipt_digest);
  // The shared pointer is declared before the guard and so destroyed after it: the mutex is still
  // alive when it is unlocked.
  const std::lock_guard hold(*lock);
  // The state is read under the lock. Read before it, a second approval could miss the commit that
  // it has just waited for and upload the seal again.
  if (std::optional<reports::ReportUpload> existing = registry.upload_status(seal.receipt_digest);
      existing && existing->state == "committed") {
    return {std::move(*existing), std::nullopt};
  }
  // The local files are read before "prepared" is written, so a bundle that cannot be read leaves
  // the earlier upload row as it was.
  const std::vector<artifacts::BundleMember> members = artifacts::read_bundle_members(
      registry.content_store(), kReportBundleKind,
      {{"data.json", seal.data_digest, std::string(kDataMediaType), {}},
       {"index.html", seal.index_digest, std::string(kIndexMediaType), {}},
       {"receipt.json", seal.receipt_digest, std::string(kReceiptMediaType), {}}});
  registry.write_upload(artifacts::upload_record(seal.receipt_digest, "prepared"));

  const std::string base = strip_slashes(backend_url);
  reports::ReportUpload committed;
  try {
    // States that the exchange reports on its way go straight to the upload row through the
    // callback. The final record is the return value and is stored below together with its event.
    committed = artifacts::perform_upload(report_exchange(base, seal), api_key, members,
                                          [&](const reports::ReportUpload& upload) { registry.write_upload(upload); });
  } catch (const Error& failure) {
    // Starts from a fresh record, so the row tells of the failure and takes over nothing from the
    // attempt's earlier states.
    reports::ReportUpload failed = artifacts::upload_record(seal.receipt_digest, "failed");
    failed.error = failure.message();
    registry.write_upload(failed);
    throw;
  }
  // The row and the event stand or fall together: a committed upload without its event would go
  // unannounced, because the next share finds the row and returns no event.
  storage::AppEvent event = registry.database().run_transaction([&](storage::Connection& conn) {
    upsert_upload(conn, committed);
    storage::EventAppend append;
    append.source = storage::EventSource::Report;
    append.kind = "report.upload.committed";
    append.payload = {{"receiptDigest", committed.receipt_digest},
                      {"publicationId", json::or_null(committed.publication_id)},
                      {"committedUrl", json::or_null(committed.committed_url)}};
    return storage::append_event(conn, append);
  });
  // The event is handed back, not broadcast, because listeners may hear of it only after the
  // commit, which has happened by this point.
  return {std::move(committed), std::move(event)};
}

reports::ReportPromotion promote_publication(std::string_view publication_id, std::string_view slug,
                                             std::string_view backend_url, std::string_view api_key,
                                             const std::optional<std::string>& approval_request_id,
                                             const std::optional<std::string>& reason) {
  // The trimmed slug is both sent and compared with the answer: " q3-results " travels as
  // "q3-results", and comparing the untrimmed text would refuse a correct answer.
  const std::string trimmed(trim(slug));
  if (trimmed.empty()) throw Error("Publish report requires a public slug");
  // An absent approval id or reason is sent as an explicit null, so the body has the same four
  // keys each time.
  const nlohmann::json body = {{"schema_version", kPromotionSchema},
                               {"slug", trimmed},
                               {"approval_request_id", json::or_null(approval_request_id)},
                               {"reason", json::or_null(reason)}};
  reports::ReportPromotion answer =
      promotion_call(http::Request::post(promote_url(backend_url, publication_id)).json(body), api_key,
                     "promote Report publication", "decode Report promotion");
  // An answer with a success status is still refused unless it echoes the publication, the slug
  // and the new state; otherwise another publication's result could be recorded for this request.
  if (answer.publication_id != publication_id || answer.slug != trimmed || answer.status != "published") {
    throw Error("Report promotion response changed public identity");
  }
  return answer;
}

reports::ReportPromotion unpublish_publication(std::string_view publication_id, std::string_view backend_url,
                                               std::string_view api_key, const std::optional<std::string>& reason) {
  http::Request request = http::Request::del(promote_url(backend_url, publication_id));
  // The reason travels in the query, and without one the parameter is left out altogether.
  if (reason) request.query("reason", *reason);
  reports::ReportPromotion answer =
      promotion_call(std::move(request), api_key, "unpublish Report publication", "decode Report unpublish");
  // The slug is not compared here, since the caller names none; the publication id and the state
  // identify the result.
  if (answer.publication_id != publication_id || answer.status != "unpublished") {
    throw Error("Report unpublish response changed public identity");
  }
  return answer;
}

reports::ReportSealBundle validate_hosted_report_bundle(std::string_view index_html, std::string_view data_json,
                                                        std::string_view receipt_json) {
  if (!is_valid_utf8(index_html)) throw Error("hosted report index.html must be UTF-8");
  nlohmann::json data = json::parse_value(data_json);
  nlohmann::json receipt = json::parse_value(receipt_json);
  // Accepts the schema under either spelling of the key; one match is enough, and a value that is
  // not text counts as no match.
  const auto schema_is = [&](const char* key) {
    const std::optional<std::string> text = json::text_member(data, key);
    return text && *text == reports::kReportBundleSchema;
  };
  if (!schema_is("schema_version") && !schema_is("schemaVersion")) {
    throw Error("hosted Report data is not orvex.report-bundle.v1");
  }
  // Digests and sizes are taken from the raw bytes. Parsing and writing the JSON again could
  // change spacing or key order and with them the digest.
  check_declared(receipt, "data.json", data_json);
  check_declared(receipt, "index.html", index_html);

  reports::ReportSealBundle bundle;
  reports::ReportSeal& seal = bundle.seal;
  // A receipt is identified by the digest of its own bytes, so this value is computed from the
  // fetched text, not read from inside it.
  seal.receipt_digest = sha256_hex(receipt_json);
  seal.data_digest = sha256_hex(data_json);
  seal.index_digest = sha256_hex(index_html);
  // The data document is asked only when the receipt lacks the key. A receipt value of the wrong
  // type does not fall back and gives an empty id.
  const nlohmann::json* id = json::member(receipt, "report_id");
  if (!id) id = pointer(data, {"revision", "report_id"});
  seal.report_id = id && id->is_string() ? id->get<std::string>() : "";
  const nlohmann::json* revision = json::member(receipt, "revision");
  if (!revision) revision = pointer(data, {"revision", "revision"});
  // Unsigned values beyond the signed range are skipped: 9223372036854775807 is taken,
  // 9223372036854775808 leaves the field at its default. Without the test the conversion could
  // turn a huge number negative.
  if (revision && revision->is_number_integer() &&
      !(revision->is_number_unsigned() &&
        revision->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
    seal.report_revision = revision->get<std::int64_t>();
  }
  seal.schema_version = std::string(reports::kReportBundleSchema);
  const nlohmann::json* name = pointer(receipt, {"compiler", "name"});
  const nlohmann::json* version = pointer(receipt, {"compiler", "version"});
  const nlohmann::json* runtime = pointer(receipt, {"compiler", "runtime_digest"});
  // A missing compiler name falls back to this build's constant, while a missing version or
  // runtime digest stays empty.
  seal.compiler_name = name && name->is_string() ? name->get<std::string>() : std::string(kCompilerName);
  seal.compiler_version = version && version->is_string() ? version->get<std::string>() : "";
  seal.runtime_digest = runtime && runtime->is_string() ? runtime->get<std::string>() : "";
  seal.receipt_size_bytes = static_cast<std::int64_t>(receipt_json.size());
  seal.total_size_bytes = static_cast<std::int64_t>(index_html.size() + data_json.size() + receipt_json.size());
  // This is the moment the copy was opened, not the moment the report was sealed.
  seal.created_at = time::now_rfc3339();
  bundle.index_html = std::string(index_html);
  // Moved last, because the pointers used above for id, revision and compiler point into these two
  // documents.
  bundle.data = std::move(data);
  bundle.receipt = std::move(receipt);
  return bundle;
}

reports::ReportSealBundle open_shared_url(std::string_view committed_url, std::string_view backend_url,
                                          const std::optional<std::string>& api_key) {
  static const char* const kSignIn = "opening a private shared Report requires a signed-in Orvex account";
  // A missing key is refused before the URLs are looked at, a blank one only after the URL checks.
  // So a blank key together with a foreign URL reports the URL.
  if (!api_key) throw Error(kSignIn);
  const Url backend = [&] {
    try {
      return Url::parse(strip_slashes(backend_url));
    } catch (const Error& e) {
      throw Error("configured Orvex backend URL is invalid").caused_by(e);
    }
  }();
  const std::string trimmed(trim(committed_url));
  const Url url = [&] {
    try {
      return Url::parse(trimmed);
    } catch (const Error& e) {
      throw Error("private Report URL is invalid").caused_by(e);
    }
  }();
  // The origin is checked before the first request, since that request already carries the key.
  if (!same_origin(url, backend) || url.query() || url.fragment()) {
    throw Error("private Report URL must use the configured Orvex backend origin");
  }
  // The backend's own path is part of the prefix: with a backend path of "/api/" the URL's path
  // must start with "/api/reports/v1/publications/".
  const std::string prefix = strip_slashes(backend.path()) + "/reports/v1/publications/";
  // Trailing slashes are dropped before the ending is compared, so "index.html/" is refused just
  // like "index.html".
  if (!url.path().starts_with(prefix) || strip_slashes(url.path()).ends_with("index.html")) {
    throw Error("private Report URL must be a Report publication URL, not a direct asset");
  }
  if (is_blank(*api_key)) throw Error(kSignIn);
  const http::Client client = hosted_client();
  const http::Response publication = artifacts::send_hosted_with_key(client, http::Request::get(trimmed), *api_key,
                                                                     "fetch private Report publication");
  if (!publication.ok()) throw Error("fetch private Report publication failed (" + publication.status_text() + ")");
  const nlohmann::json document =
      with_context("decode Report publication", [&] { return json::parse_value(publication.body); });
  const std::optional<std::string> asset_root = json::text_member(document, "asset_root");
  if (!asset_root) throw Error("Report publication is missing asset_root");
  std::string root = strip_slashes(*asset_root);
  // A root such as "/assets/r1" is appended to the full backend URL, its path included. A root
  // starting with "//" is treated the same way and so remains a path on the backend, not another
  // host.
  if (root.starts_with('/')) root = strip_slashes(backend.str()) + root;
  // The members are fetched with the account's key, so they must come from the backend too.
  const std::optional<Url> root_url = Url::try_parse(root);
  if (!root_url || !same_origin(*root_url, backend)) {
    throw Error("Report publication asset_root must use the configured Orvex backend origin");
  }
  // All three files are fetched in full before they are checked, and the checks use exactly these
  // bytes.
  const std::string receipt = artifacts::fetch_shared_member(client, root + "/receipt.json", *api_key, "receipt.json");
  const std::string data = artifacts::fetch_shared_member(client, root + "/data.json", *api_key, "data.json");
  const std::string page = artifacts::fetch_shared_member(client, root + "/index.html", *api_key, "index.html");
  return validate_hosted_report_bundle(page, data, receipt);
}

}  // namespace orvex::report_registry
