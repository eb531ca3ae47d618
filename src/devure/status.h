// The status of the local inference server as the rest of the application and the page see it:
// one small record, published on "devure:status" and answered by devure_get_status, and the
// reading of one answer of the server's /health endpoint into such a record. Pure values and
// functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace orvex::devure {

/// The detail of a probed server that lacks the Responses API; the start-up sequence knows the
/// case by the phrase "does not support the Responses API".
inline constexpr std::string_view kNoResponsesApiDetail =
    "The process on the Devure port does not support the Responses API. Stop the stale sidecar and restart Orvex "
    "Desktop.";
inline constexpr std::string_view kNoResponsesApiPhrase = "does not support the Responses API";

struct DevureStatus {
  /// "unknown", "starting", "loading", "ready", "unloaded", "not_installed", "unavailable" or
  /// "error".
  std::string phase = "unknown";
  std::optional<std::string> base_url;
  std::optional<std::string> backend;
  std::optional<std::string> loaded_model;
  std::optional<std::string> detail;
  std::optional<std::uint64_t> memory_bytes;
  std::optional<std::uint64_t> idle_seconds;
  std::optional<std::uint64_t> idle_unload_after_seconds;
  std::optional<std::uint64_t> last_used_at;  ///< milliseconds since the Unix epoch
  std::optional<std::uint64_t> free_at;       ///< milliseconds since the Unix epoch
  std::uint64_t updated_at = 0;               ///< milliseconds since the Unix epoch

  bool operator==(const DevureStatus&) const = default;
};
/// Every key always written, in the record's order, an absent value as null.
void to_json(nlohmann::ordered_json& j, const DevureStatus& status);

/// Milliseconds since the Unix epoch now; 0 when the clock reads earlier.
std::uint64_t now_millis_u64();

/// The server's residency figures: idle seconds and the idle unload limit as reported, and the
/// last use and the moment the model will be freed, as reported or derived from the other two.
struct Residency {
  std::optional<std::uint64_t> idle_seconds;
  std::optional<std::uint64_t> idle_unload_after_seconds;
  std::optional<std::uint64_t> last_used_at;
  std::optional<std::uint64_t> free_at;
};
Residency residency_from_health(const nlohmann::json& health, std::uint64_t now_ms);

/// The status one /health answer (parsed JSON, any value) describes for the server at
/// `base_url`, stamped `now_ms`. Without "responsesApi": true the phase is "error" with
/// kNoResponsesApiDetail; otherwise "status" maps to the phase and its detail.
DevureStatus status_from_health(const nlohmann::json& health, const std::string& base_url, std::uint64_t now_ms);

}  // namespace orvex::devure
