/*
 * Opens a shared bundle in three stages: open_shared_url checks the address, fetch_shared_member
 * downloads each file into memory under a size cap, and validate_hosted_bundle checks the bytes
 * against each other and rebuilds a seal record from them. The address checks must come first,
 * because each request carries the API key. A failure at one stage throws and nothing is returned,
 * so a caller never sees a partly checked bundle.
 */
#include "artifacts/shared_bundle.h"

#include <limits>
#include <optional>
#include <string>

#include "artifacts/bundle.h"
#include "artifacts/policy_scan.h"
#include "core/digest.h"
#include "core/error.h"
#include "core/http_client.h"
#include "core/json.h"
#include "core/json_members.h"
#include "core/text.h"
#include "core/time.h"
#include "core/url.h"

namespace orvex::artifacts {
namespace {

using json::member;

nlohmann::json decode(std::string_view bytes, std::string_view name) {
  return with_context("decode hosted " + std::string(name), [&] { return json::parse_value(bytes); });
}

// Two absent members count as the same, one absent member as a difference. Documents that both
// lack "source" or "artifact_id" therefore pass here and are refused later, when the seal's
// identity is read.
bool same_member(const nlohmann::json& a, const nlohmann::json& b, std::string_view key) {
  const nlohmann::json* x = member(a, key);
  const nlohmann::json* y = member(b, key);
  return (!x && !y) || (x && y && *x == *y);
}

// Returns the first entry with that path, as a pointer into members that lasts only as long as the
// receipt it belongs to. Entries whose path is not a string are passed over.
const nlohmann::json* declared(const nlohmann::json& members, std::string_view path) {
  for (const nlohmann::json& entry : members) {
    const nlohmann::json* logical = member(entry, "logical_path");
    if (logical && logical->is_string() && logical->get_ref<const std::string&>() == path) return &entry;
  }
  return nullptr;
}

// Ties the fetched bytes to the receipt by both digest and size. The JSON library keeps unsigned
// and signed integers apart, so the size is compared in either form. A negative size is refused
// before the cast, which would turn -1 into a huge unsigned number, and a fraction such as 12.0 is
// refused as not an integer.
void check_member(const nlohmann::json& entry, std::string_view bytes, std::string_view path) {
  const nlohmann::json* digest = member(entry, "digest_sha256");
  const nlohmann::json* size = member(entry, "size_bytes");
  const bool digest_ok = digest && digest->is_string() && digest->get_ref<const std::string&>() == sha256_hex(bytes);
  const bool size_ok = size && ((size->is_number_unsigned() && size->get<std::uint64_t>() == bytes.size()) ||
                                (size->is_number_integer() && !size->is_number_unsigned() &&
                                 size->get<std::int64_t>() >= 0 &&
                                 static_cast<std::uint64_t>(size->get<std::int64_t>()) == bytes.size()));
  if (!digest_ok || !size_ok) throw Error("hosted " + std::string(path) + " does not match its receipt");
}

std::string identity_text(const nlohmann::json& object, std::string_view key) {
  std::optional<std::string> value = json::text_member(object, key);
  if (!value) throw Error("hosted bundle identity is missing " + std::string(key));
  return std::move(*value);
}

// Removes all slashes at the end, so "/api//" becomes "/api" and "/" becomes empty. A path that
// starts with a slash can then be appended without doubling it.
std::string strip_trailing_slashes(std::string_view text) {
  std::string out(text);
  while (out.ends_with('/')) out.pop_back();
  return out;
}

// The publication path's last two segments must be "assets" and "index.html".
bool ends_in_assets_index(std::string_view path) { return path.ends_with("/assets/index.html"); }

}  // namespace

std::string fetch_shared_member(const http::Client& client, const std::string& url, std::string_view api_key,
                                std::string_view name) {
  std::string body;
  bool too_large = false;
  const http::Response head = with_context("fetch private " + std::string(name), [&] {
    return client.stream(
        http::Request::get(url).bearer(api_key),
        [&](std::string_view chunk) {
          // The size is tested before the append, so body never grows past the limit: exactly 64
          // MiB is accepted, and one more byte stops the transfer. The flag carries the reason out
          // of the callback, since returning false says only to stop.
          if (body.size() + chunk.size() > kViewerLimitBytes) {
            too_large = true;
            return false;
          }
          body.append(chunk);
          return true;
        },
        [](const http::Response& response) { return response.ok(); });
  });
  // The status is judged before the flag, so a failed request is reported by its status and not as
  // an oversized file.
  if (!head.ok()) throw Error("fetch private " + std::string(name) + " failed (" + head.status_text() + ")");
  if (too_large) throw Error("private " + std::string(name) + " exceeds the 64 MiB viewer limit");
  return body;
}

visuals::VisualSealBundle validate_hosted_bundle(std::string_view index_html, std::string_view data_json,
                                                 std::string_view receipt_json) {
  const nlohmann::json data = decode(data_json, kDataPath);
  const nlohmann::json receipt = decode(receipt_json, kReceiptPath);
  // Each document is parsed, written again in canonical form and compared byte for byte. Text that
  // means the same but is spelled differently is refused, because assemble_bundle takes its
  // digests and sizes from the canonical bytes.
  if (canonical_json(data) != data_json || canonical_json(receipt) != receipt_json) {
    throw Error("hosted ArtifactBundle JSON is not canonical");
  }
  const auto schema_ok = [](const nlohmann::json& document) {
    const nlohmann::json* schema = member(document, "schema_version");
    return schema && schema->is_string() && schema->get_ref<const std::string&>() == kBundleSchema;
  };
  if (!schema_ok(data) || !schema_ok(receipt)) throw Error("hosted bundle is not ArtifactBundle v1");
  if (!same_member(data, receipt, "artifact_id") || !same_member(data, receipt, "source")) {
    throw Error("hosted data and receipt identities differ");
  }
  const nlohmann::json* members = member(receipt, "members");
  if (!members || !members->is_array()) throw Error("hosted receipt has no members");
  // Exactly two entries, together with both lookups below, rule out extras and duplicates: if both
  // entries named index.html, the search for data.json would find nothing.
  if (members->size() != 2) throw Error("hosted receipt must declare exactly index.html and data.json");
  const nlohmann::json* page_entry = declared(*members, kIndexPath);
  if (!page_entry) throw Error("hosted receipt does not declare index.html");
  const nlohmann::json* data_entry = declared(*members, kDataPath);
  if (!data_entry) throw Error("hosted receipt does not declare data.json");
  check_member(*page_entry, index_html, kIndexPath);
  check_member(*data_entry, data_json, kDataPath);
  if (!is_valid_utf8(index_html)) throw Error("hosted index.html must be UTF-8");
  refuse_network_html(index_html);

  // Reading the source from the data alone is enough, since same_member has shown that the receipt
  // holds an equal one.
  const nlohmann::json* source = member(data, "source");
  if (!source || !source->is_object()) throw Error("hosted data has no source identity");
  const nlohmann::json* compiler = member(receipt, "compiler");
  if (!compiler || !compiler->is_object()) throw Error("hosted receipt has no compiler identity");

  visuals::VisualSealBundle bundle;
  visuals::VisualSeal& seal = bundle.seal;
  // The digests and sizes of the record are computed from the bytes at hand, while names, versions
  // and ids are copied from the documents.
  seal.receipt_digest = sha256_hex(receipt_json);
  seal.visual_id = identity_text(*source, "visual_id");
  const nlohmann::json* revision = member(*source, "revision");
  // A revision above 9223372036854775807 does not fit the signed field: 9223372036854775808 would
  // turn negative in the conversion below. It gets the same message as a missing or non-integer
  // revision.
  if (!revision || !revision->is_number_integer() ||
      (revision->is_number_unsigned() &&
       revision->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
    throw Error("hosted bundle identity is missing revision");
  }
  seal.visual_revision = revision->get<std::int64_t>();
  seal.artifact_id = identity_text(data, "artifact_id");
  seal.schema_version = std::string(kBundleSchema);
  seal.compiler_name = identity_text(*compiler, "name");
  seal.compiler_version = identity_text(*compiler, "version");
  seal.runtime_digest = identity_text(*compiler, "runtime_digest");
  seal.index_digest = sha256_hex(index_html);
  seal.data_digest = sha256_hex(data_json);
  seal.receipt_size_bytes = static_cast<std::int64_t>(receipt_json.size());
  seal.total_size_bytes = static_cast<std::int64_t>(index_html.size() + data_json.size() + receipt_json.size());
  // This is the time of opening; the record does not carry over when the bundle was sealed.
  seal.created_at = time::now_rfc3339();
  bundle.index_html = std::string(index_html);
  bundle.data = data;
  bundle.receipt = receipt;
  return bundle;
}

visuals::VisualSealBundle open_shared_url(std::string_view committed_url, std::string_view backend_url,
                                          std::string_view api_key) {
  const std::string backend_text = strip_trailing_slashes(backend_url);
  // The optional lets the URL be parsed inside the try block and used after it, so each parse
  // error gets its own message with the original error as its cause.
  std::optional<Url> backend;
  try {
    backend = Url::parse(backend_text);
  } catch (const Error& e) {
    throw Error("configured Orvex backend URL is invalid").caused_by(e);
  }
  const std::string_view trimmed = trim(committed_url);
  std::optional<Url> url;
  try {
    url = Url::parse(trimmed);
  } catch (const Error& e) {
    throw Error("private artifact URL is invalid").caused_by(e);
  }
  // Comparing port_or_default makes an https address with port 443 written out equal to one
  // without a port. A query or fragment is refused too, because the file names are later appended
  // to the end of the text.
  if (url->scheme() != backend->scheme() || url->host() != backend->host() ||
      url->port_or_default() != backend->port_or_default() || url->query() || url->fragment()) {
    throw Error("private artifact URL must use the configured Orvex backend origin");
  }
  // A backend path of "/api" gives the prefix "/api/artifacts/v1/publications/"; a backend at the
  // root gives the same without "/api".
  const std::string prefix = strip_trailing_slashes(backend->path()) + "/artifacts/v1/publications/";
  if (!url->path().starts_with(prefix) || !ends_in_assets_index(url->path())) {
    throw Error("private artifact URL is not an immutable Artifact publication URL");
  }
  if (is_blank(api_key)) throw Error("opening a private shared visual requires a signed-in Orvex account");
  // The cut below works on the trimmed text, not on the parsed path, so the text itself must end
  // in the 10 characters of "index.html". What remains ends in "/assets/", and adding "data.json"
  // names the file beside the page.
  if (!trimmed.ends_with("index.html")) throw Error("private artifact URL must end in index.html");
  const std::string base(trimmed.substr(0, trimmed.size() - 10));

  http::ClientOptions options;
  options.timeout = kOpenRequestLimit;
  // Following no redirects keeps the key on the origin checked above.
  options.max_redirects = 0;
  const http::Client client(options);
  // The fetches run one after another, each under its own limit of 120 seconds, so opening can
  // block for about 360. The first failure ends the sequence. Note that validate_hosted_bundle
  // takes the page first and the receipt last, the reverse of the fetch order.
  const std::string receipt = fetch_shared_member(client, base + std::string(kReceiptPath), api_key, kReceiptPath);
  const std::string data = fetch_shared_member(client, base + std::string(kDataPath), api_key, kDataPath);
  const std::string page = fetch_shared_member(client, base + std::string(kIndexPath), api_key, kIndexPath);
  return validate_hosted_bundle(page, data, receipt);
}

}  // namespace orvex::artifacts
