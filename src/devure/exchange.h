// The page's view of two server interfaces beyond its status: the server's own settings, passed
// through uninterpreted together with the HTTP status, and the request to free the resident
// model, whose answer is interpreted. Pure functions over one answer (status and body text).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvex::devure {

/// A settings answer: `supported` is false exactly for 404 (a server without the interface);
/// `body` is the answer parsed as JSON, null when it is empty or not JSON.
struct DevureSettingsExchange {
  bool supported = true;
  std::uint16_t status = 0;
  nlohmann::json body;
};
void to_json(nlohmann::ordered_json& j, const DevureSettingsExchange& exchange);

/// An unload answer: exactly one of `released` (2xx) and `conflict` (409, a generation runs).
struct DevureUnloadOutcome {
  bool released = false;
  bool conflict = false;
  std::optional<std::string> detail;

  bool operator==(const DevureUnloadOutcome&) const = default;
};
void to_json(nlohmann::ordered_json& j, const DevureUnloadOutcome& outcome);

/// The settings exchange of one answer. Never throws.
DevureSettingsExchange settings_exchange(std::uint16_t status, std::string_view body);

/// The unload outcome of one answer; its detail is the first text member of "detail",
/// "message" and "error". Any status but 2xx and 409 throws Error "Devure refused to free the
/// model ({status})".
DevureUnloadOutcome unload_outcome(std::uint16_t status, std::string_view body);

}  // namespace orvex::devure
