/*
 * Searches JSON documents and HTML pages for fixed substrings and throws on the first hit.
 * scan_forbidden copies the starting path into one buffer, which the recursive scan extends on the
 * way down and cuts back on the way up, so an error names the exact place. refuse_network_html is
 * a flat search of the page text.
 */
#include "artifacts/policy_scan.h"

#include <algorithm>
#include <array>
#include <string>

#include "core/error.h"
#include "core/text.h"

namespace orvex::artifacts {
namespace {

constexpr std::array<std::string_view, 14> kForbiddenKeyWords = {
    "api_key",       "access_token", "authorization", "chain_of_thought", "credential",
    "environment",   "hidden_reasoning", "password",  "process_env",      "provider_url",
    "refresh_token", "secret",       "storage_uri",   "object_key"};

constexpr std::array<std::string_view, 4> kForbiddenValues = {"s3://", "gs://", "AWS_ACCESS_KEY_ID",
                                                              "AWS_SECRET_ACCESS_KEY"};

// Array order decides which pattern the error names: a page holding both "WebSocket" and "fetch("
// is reported for "fetch(".
constexpr std::array<std::string_view, 8> kNetworkPatterns = {
    "fetch(", "XMLHttpRequest", "EventSource", "WebSocket", "import(", "src=\"http", "href=\"http", "@import"};

bool contains_any(std::string_view text, const auto& needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view needle) { return text.find(needle) != std::string_view::npos; });
}

// Lets one entry of the word list cover several spellings: "Access-Token" becomes "access_token".
std::string normalized_key(std::string_view key) {
  std::string out = ascii_lower(key);
  std::replace(out.begin(), out.end(), '-', '_');
  return out;
}

void scan(const nlohmann::json& value, std::string& path) {
  if (value.is_object()) {
    // nlohmann::json keeps object members in ascending byte order of their keys.
    for (const auto& [key, member] : value.items()) {
      // The whole recursion shares path, so its length is kept here and restored below; otherwise
      // "b", a sibling of "a", would be reported as "$.a.b" instead of "$.b".
      const std::size_t mark = path.size();
      path += '.';
      path += key;
      // Runs before the member is visited, so a forbidden key is refused whatever its value, null
      // included. "client_secret_id" is caught too, through "secret".
      if (contains_any(normalized_key(key), kForbiddenKeyWords)) throw Error("seal policy forbids " + path);
      scan(member, path);
      path.resize(mark);
    }
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      const std::size_t mark = path.size();
      path += '[' + std::to_string(i) + ']';
      scan(value[i], path);
      path.resize(mark);
    }
  } else if (value.is_string() && contains_any(value.get_ref<const std::string&>(), kForbiddenValues)) {
    throw Error("seal policy forbids storage or credential locator at " + path);
  }
}

}  // namespace

void scan_forbidden(const nlohmann::json& value, std::string_view path) {
  std::string walk(path);
  scan(value, walk);
}

void refuse_network_html(std::string_view page) {
  for (std::string_view pattern : kNetworkPatterns) {
    if (page.find(pattern) != std::string_view::npos) {
      throw Error("sealed index.html contains forbidden network capability: " + std::string(pattern));
    }
  }
}

}  // namespace orvex::artifacts
