/*
 * Finds the latest published version and decides whether it is newer than the running build. The
 * manifest address comes from the environment or the built-in base; the fetched text is read,
 * trimmed and compared by parsing both versions into numbers and pre-release segments. Failures on
 * the way to the manifest end in an empty optional, which the status then reports as no update.
 * The check of the download address stands apart and uses neither the manifest nor the override.
 */
#include "cloud/update_check.h"

#include <charconv>

#include "cloud/hosted_locations.h"
#include "core/error.h"
#include "core/http_client.h"
#include "core/json_reader.h"
#include "core/text.h"
#include "core/url.h"
#include "instance/diagnostics.h"
#include "instance/environment.h"

namespace orvex::cloud {

namespace {

constexpr const char* kManifestBaseVariable = "ORVEX_DESKTOP_UPDATE_MANIFEST_BASE";

struct Manifest {
  std::string version;
};

// The spec is built on the first call and reused. Whatever the reader throws ends in the catch of
// fetch_latest_version.
Manifest read_manifest(std::string_view text) {
  static const json::RecordSpec<Manifest> spec = json::RecordSpec<Manifest>("Manifest").field("version", &Manifest::version);
  return spec.read_text(text);
}

// Decimal digits after at most one "+", fitting in 64 bits.
std::optional<std::uint64_t> version_number(std::string_view piece) {
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // from_chars stops without an error at the first character that is no digit, so "1a" would pass
  // as 1 if the end were not compared. A value of 2^64 or more comes back as an error.
  if (error != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

// Gives at least one piece: "" yields one empty piece and "1..2" yields "1", "" and "2". Empty
// pieces are kept so that parse_version can refuse them among the release numbers. The pieces are
// views into the text and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    pieces.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return pieces;
    start = dot + 1;
  }
}

// <0, 0 or >0 as `a` orders before, with or after `b`.
int compare_segments(const ParsedVersion::Segment& a, const ParsedVersion::Segment& b) {
  const auto* an = std::get_if<std::uint64_t>(&a);
  const auto* bn = std::get_if<std::uint64_t>(&b);
  if (an && bn) return *an < *bn ? -1 : (*an > *bn ? 1 : 0);
  if (an) return -1;  // a number orders before a text
  if (bn) return 1;
  // Byte order with unsigned bytes: std::string's compare uses char_traits<char>, which compares
  // as unsigned char.
  int order = std::get<std::string>(a).compare(std::get<std::string>(b));
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

int compare_versions(const ParsedVersion& a, const ParsedVersion& b) {
  for (std::size_t i = 0; i < a.core.size() && i < b.core.size(); ++i) {
    if (a.core[i] != b.core[i]) return a.core[i] < b.core[i] ? -1 : 1;
  }
  // With equal shared numbers the shorter list orders first, so 1.2 comes before 1.2.0 and the two
  // are not equal.
  if (a.core.size() != b.core.size()) return a.core.size() < b.core.size() ? -1 : 1;
  if (!a.prerelease || !b.prerelease) {
    if (!a.prerelease && !b.prerelease) return 0;
    return a.prerelease ? -1 : 1;  // a release orders after any pre-release
  }
  const auto& as = *a.prerelease;
  const auto& bs = *b.prerelease;
  for (std::size_t i = 0; i < as.size() && i < bs.size(); ++i) {
    if (int order = compare_segments(as[i], bs[i])) return order;
  }
  // A pre-release that merely continues another orders after it: "rc" comes before "rc.1".
  if (as.size() != bs.size()) return as.size() < bs.size() ? -1 : 1;
  return 0;
}

}  // namespace

// An absent version is written as null, not left out. Both arms are built as ordered_json because
// a conditional needs one common type.
void to_json(nlohmann::ordered_json& j, const UpdateStatus& status) {
  j = nlohmann::ordered_json{{"currentVersion", status.current_version},
                             {"channel", status.channel},
                             {"latestVersion", status.latest_version ? nlohmann::ordered_json(*status.latest_version)
                                                                     : nlohmann::ordered_json(nullptr)},
                             {"updateAvailable", status.update_available}};
}

// The first dash parts the release from the pre-release, so "v1.2.3-rc.1" gives the numbers 1, 2,
// 3 and the segments "rc" and 1, while "1.0.0-a-b" has the single segment "a-b". Without a dash,
// substr takes the whole text. Pre-release pieces are not refused: what is no number is kept as
// text, even when empty.
std::optional<ParsedVersion> parse_version(std::string_view text) {
  text = trim(text);
  if (text.starts_with('v')) text.remove_prefix(1);
  const std::size_t dash = text.find('-');
  ParsedVersion version;
  for (std::string_view piece : split_dots(text.substr(0, dash))) {
    std::optional<std::uint64_t> number = version_number(piece);
    if (!number) return std::nullopt;
    version.core.push_back(*number);
  }
  if (dash != std::string_view::npos) {
    version.prerelease.emplace();
    for (std::string_view piece : split_dots(text.substr(dash + 1))) {
      if (std::optional<std::uint64_t> number = version_number(piece)) {
        version.prerelease->emplace_back(*number);
      } else {
        version.prerelease->emplace_back(std::string(piece));
      }
    }
  }
  return version;
}

// If either text cannot be read the answer is false, so a build whose own version does not parse
// is not offered an update.
bool version_is_newer(std::string_view candidate, std::string_view current) {
  std::optional<ParsedVersion> a = parse_version(candidate);
  std::optional<ParsedVersion> b = parse_version(current);
  return a && b && compare_versions(*a, *b) > 0;
}

std::string manifest_base() {
  if (std::optional<std::string> value = instance::env_text(kManifestBaseVariable)) {
    if (!is_blank(*value)) return *value;
  }
  return std::string(kReleasesBase);
}

// Trailing slashes go first so that the join adds exactly one: "base//" with "stable" gives
// "base/stable/latest.json".
std::string manifest_url(std::string_view base, std::string_view channel) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + "/" + std::string(channel) + "/latest.json";
}

std::optional<std::string> fetch_latest_version(const std::string& url, std::chrono::milliseconds timeout) {
  try {
    http::ClientOptions options;
    options.timeout = timeout;
    const http::Client client(options);
    http::Response response = client.send(http::Request::get(url));
    if (!response.ok()) return std::nullopt;
    // The manifest is a temporary that ends with this statement, so the trimmed version is copied
    // into a string of its own here.
    std::string version(trim(read_manifest(response.body).version));
    if (version.empty()) return std::nullopt;
    return version;
  } catch (...) {
    return std::nullopt;  // unreachable, slow or unreadable: no newer version is known
  }
}

UpdateStatus update_status_from(const std::string& url, std::string_view current_version,
                                std::chrono::milliseconds timeout) {
  UpdateStatus status;
  status.current_version = std::string(current_version);
  status.channel = std::string(kUpdateChannel);
  status.latest_version = fetch_latest_version(url, timeout);
  // Needs latest_version to be set first. A latest version may well be present while this is
  // false, when it is equal, older or not readable as a version.
  status.update_available = status.latest_version && version_is_newer(*status.latest_version, current_version);
  return status;
}

UpdateStatus update_status() {
  return update_status_from(manifest_url(manifest_base(), kUpdateChannel), instance::build_info().app_version);
}

// Text that does not parse as a URL gets the same refusal as a foreign origin. The caller receives
// the parsed URL written out again, not the text it passed in.
std::string checked_download_url(std::string_view text) {
  std::optional<Url> url = Url::try_parse(text);
  const Url origin = Url::parse(kPublicWebOrigin);
  if (!url || url->scheme() != "https" || url->has_credentials() || !url->same_origin(origin)) {
    throw Error("refusing to open a download page outside " + std::string(kPublicWebOrigin));
  }
  return url->str();
}

}  // namespace orvex::cloud
