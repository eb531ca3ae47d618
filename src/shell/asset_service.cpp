/*
 * Maps a request URL to a file in the page table and prepares the answer. serve_asset takes the
 * path from request_path, tries a fixed series of keys until the table has one, and then types the
 * bytes with mime_type_for. HTML documents also pass through complete_document, which yields both
 * the final body and the policy that goes with it. Nothing is kept between requests.
 */
#include "shell/asset_service.h"

#include <array>

#include "core/error.h"
#include "core/text.h"
#include "core/url.h"
#include "shell/content_policy.h"

namespace orvex::shell {

std::string request_path(std::string_view url) {
  std::string_view rest = url;
  // Without "://" the whole input is taken as a path. A URL that ends after its authority has no
  // slash and becomes empty, which later reads as "index.html".
  if (std::size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
    std::size_t slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  // The cut comes before decoding, so an escaped "%3F" stays part of the name: "/a%3Fb?x=1"
  // becomes "a?b".
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::string path = utf8_lossy(percent_decode(rest));
  if (path.empty()) return "index.html";
  if (path.front() == '/') path.erase(0, 1);
  return path;
}

std::string mime_type_for(std::string_view key, std::string_view bytes) {
  struct Signature {
    std::string_view magic;
    std::size_t offset;
    std::string_view mime;
  };
  // The icon signature contains zero bytes, so its length is given explicitly; built from the bare
  // literal, the view would end at the first zero and be empty, matching every file.
  static constexpr std::array<Signature, 6> kSignatures{{
      {"\x89PNG\r\n\x1a\n", 0, "image/png"},
      {"\xFF\xD8\xFF", 0, "image/jpeg"},
      {"GIF87a", 0, "image/gif"},
      {"GIF89a", 0, "image/gif"},
      {std::string_view("\x00\x00\x01\x00", 4), 0, "image/vnd.microsoft.icon"},
      {"WEBP", 8, "image/webp"},
  }};
  for (const Signature& sig : kSignatures) {
    // "WEBP" sits at offset 8 of a RIFF container, a format other media share, so both marks are
    // required. The size test comes first, which keeps substr within range.
    if (bytes.size() >= sig.offset + sig.magic.size() &&
        bytes.substr(sig.offset, sig.magic.size()) == sig.magic &&
        (sig.mime != "image/webp" || bytes.substr(0, 4) == "RIFF")) {
      return std::string(sig.mime);
    }
  }

  // With no slash in the key, rfind gives npos and adding 1 wraps to 0, so the whole key is the
  // name. Cutting the directory off first keeps the dot in "/v1.2/readme" from counting as an
  // extension.
  std::string_view name = key.substr(key.rfind('/') + 1);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "text/html";
  std::string extension = ascii_lower(name.substr(dot + 1));
  static const std::array<std::pair<std::string_view, std::string_view>, 18> kByExtension{{
      {"html", "text/html"},         {"htm", "text/html"},
      {"js", "text/javascript"},     {"mjs", "text/javascript"},
      {"css", "text/css"},           {"json", "application/json"},
      {"map", "application/json"},   {"png", "image/png"},
      {"jpg", "image/jpeg"},         {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},          {"webp", "image/webp"},
      {"svg", "image/svg+xml"},      {"ico", "image/vnd.microsoft.icon"},
      {"woff", "font/woff"},         {"woff2", "font/woff2"},
      {"wasm", "application/wasm"},  {"txt", "text/plain"},
  }};
  for (const auto& [ext, mime] : kByExtension) {
    if (ext == extension) return std::string(mime);
  }
  return "text/html";
}

ServedAsset serve_asset(const PageAssetTable& table, std::string_view policy,
                        std::string_view url) {
  std::string path = request_path(url);
  // The order is the precedence. For "docs" the keys are "/docs", "/docs.html", "/docs/index.html"
  // and finally "/index.html".
  const std::array<std::string, 4> candidates{"/" + path, "/" + path + ".html",
                                              "/" + path + "/index.html", "/index.html"};
  for (const std::string& key : candidates) {
    std::optional<std::string> bytes = table.get(key);
    if (!bytes) continue;
    ServedAsset asset;
    asset.key = key;
    // The type follows the file actually served, so a missing script that falls back to the
    // document is typed as HTML and refused by the module loader rather than run as code.
    asset.mime_type = mime_type_for(key, *bytes);
    // The hashes are looked up under the key that was served, not the requested path, so a
    // fallback document gets the hashes recorded for "/index.html".
    if (key.ends_with(".html")) {
      CompletedDocument document =
          complete_document(utf8_lossy(*bytes), policy, table.hashes_for(key));
      asset.body = std::move(document.html);
      asset.content_security_policy = std::move(document.policy);
    } else {
      asset.body = std::move(*bytes);
    }
    return asset;
  }
  // Since "/index.html" is the last candidate, this is reached only when the table lacks that file
  // too.
  throw Error("asset not found: " + path);
}

}  // namespace orvex::shell
