// The live-evaluation secret walk: nothing that goes into a live-evaluation log or into visual
// bindings may carry a credential. The walk visits a JSON document and refuses it at the first
// member whose name marks a secret and holds a value, or the first text that looks like one.
// Pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvex::visuals {

/// Names the seven-character prefix with which the secret environment keys of the evaluation
/// services begin. It is a setting, not built in: unset or empty, no text is refused for it.
inline constexpr const char* kLiveSecretKeyPrefixVariable = "ORVEX_LIVE_SECRET_KEY_PREFIX";

/// The configured secret-key prefix, or nullopt when none is set.
std::optional<std::string> live_secret_key_prefix();

/// True when `key` names a secret: its ASCII lower-case form is one of "authorization",
/// "delvebench_api_token", "api_token", "worker_token", "bearer", or ends with "_" and one of them.
bool is_secret_bearing_key(std::string_view key);

/// Walks `value`, which stands under `key` (empty at the top). Under a secret-bearing key only
/// null and the empty text pass; anything else throws "token must never appear in live eval log
/// or bindings ({key})". Elsewhere objects are walked member by member in key order (each under
/// its own key), arrays item by item (under the array's key), and a text throws "token must
/// never appear in live eval log or bindings" when it contains "DELVEBENCH_API_TOKEN" or the
/// configured secret-key prefix (both case-sensitive), or "bearer " in any letter case. Stops at
/// the first failure.
void walk_for_live_secrets(const nlohmann::json& value, std::string_view key);

}  // namespace orvex::visuals
