/*
 * Searches a JSON document depth first for credentials and throws at the first one found.
 * walk_for_live_secrets reads the configured prefix, then walk judges member names through
 * is_secret_bearing_key and remaining texts through text_looks_secret.
 */
#include "visuals/live_secrets.h"

#include <array>
#include <cstdlib>
#include <string>

#include "core/error.h"
#include "core/text.h"

namespace orvex::visuals {
namespace {

constexpr std::array<std::string_view, 5> kSecretNames = {"authorization", "delvebench_api_token", "api_token",
                                                          "worker_token", "bearer"};

constexpr std::string_view kRefused = "token must never appear in live eval log or bindings";

// The first two searches use the text as written; only the last lower-cases it. "Bearer abc" is
// caught, while "bearer" without a following space is not.
bool text_looks_secret(const std::string& text, const std::optional<std::string>& prefix) {
  if (text.find("DELVEBENCH_API_TOKEN") != std::string::npos) return true;
  if (prefix && text.find(*prefix) != std::string::npos) return true;
  return ascii_lower(text).find("bearer ") != std::string::npos;
}

void walk(const nlohmann::json& value, std::string_view key, const std::optional<std::string>& prefix) {
  // Tested before the value's type, so an object or array under a secret name is refused unopened,
  // even when empty.
  if (is_secret_bearing_key(key)) {
    bool empty = value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty());
    if (!empty) throw Error(std::string(kRefused) + " (" + std::string(key) + ")");
    return;
  }
  if (value.is_object()) {
    for (const auto& [member, item] : value.items()) walk(item, member, prefix);
  } else if (value.is_array()) {
    for (const auto& item : value) walk(item, key, prefix);
  } else if (value.is_string() && text_looks_secret(value.get_ref<const std::string&>(), prefix)) {
    throw Error(std::string(kRefused));
  }
}

}  // namespace

bool is_secret_bearing_key(std::string_view key) {
  std::string lower = ascii_lower(key);
  std::string_view k = lower;
  for (std::string_view name : kSecretNames) {
    if (k == name) return true;
    // The size test keeps the index in range. "my_api_token" matches, but "myapi_token" does not,
    // because "y" stands before the name.
    if (k.size() > name.size() && k.ends_with(name) && k[k.size() - name.size() - 1] == '_') return true;
  }
  return false;
}

std::optional<std::string> live_secret_key_prefix() {
  const char* value = std::getenv(kLiveSecretKeyPrefixVariable);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

void walk_for_live_secrets(const nlohmann::json& value, std::string_view key) {
  // Read once here, so the whole walk uses one prefix.
  walk(value, key, live_secret_key_prefix());
}

}  // namespace orvex::visuals
