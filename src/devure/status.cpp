/*
 * Turns one parsed /health answer into a status record and writes such a record as JSON.
 * status_from_health chooses the phase first, then fills in the figures whatever the phase, taking
 * the four residency values from residency_from_health. Both get the time as an argument, so the
 * derived times and the stamp of one record rest on the same clock reading. A figure that is
 * missing or in the wrong form becomes an absent value, not an error, and time arithmetic stops at
 * 0 or kMax instead of wrapping.
 */
#include "devure/status.h"

#include <chrono>
#include <limits>

#include "core/json.h"
#include "core/json_members.h"

namespace orvex::devure {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

/// The member as a non-negative integer written without fraction or exponent.
std::optional<std::uint64_t> unsigned_member(const nlohmann::json& value, std::string_view key) {
  const nlohmann::json* member = json::member(value, key);
  // The parser stores 5 as unsigned, but -5 as signed and 5.0 as floating point, so both of those
  // read as absent. A JSON value built in C++ from a plain int is also stored as signed and is
  // refused even when positive.
  if (!member || !member->is_number_unsigned()) return std::nullopt;
  return member->get<std::uint64_t>();
}

std::optional<std::uint64_t> times_thousand(std::uint64_t seconds) {
  // Tested before multiplying, because unsigned overflow would wrap silently to a small,
  // believable time.
  if (seconds > kMax / 1000) return std::nullopt;
  return seconds * 1000;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const DevureStatus& s) {
  j = nlohmann::ordered_json::object();
  j["phase"] = s.phase;
  j["baseUrl"] = json::or_null(s.base_url);
  j["backend"] = json::or_null(s.backend);
  j["loadedModel"] = json::or_null(s.loaded_model);
  j["detail"] = json::or_null(s.detail);
  j["memoryBytes"] = json::or_null(s.memory_bytes);
  j["idleSeconds"] = json::or_null(s.idle_seconds);
  j["idleUnloadAfterSeconds"] = json::or_null(s.idle_unload_after_seconds);
  j["lastUsedAt"] = json::or_null(s.last_used_at);
  j["freeAt"] = json::or_null(s.free_at);
  j["updatedAt"] = s.updated_at;
}

std::uint64_t now_millis_u64() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A negative count cast to unsigned would come out as a time in the far future.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

Residency residency_from_health(const nlohmann::json& health, std::uint64_t now_ms) {
  Residency r;
  r.idle_seconds = unsigned_member(health, "idleSeconds");
  r.idle_unload_after_seconds = unsigned_member(health, "idleUnloadAfterSeconds");
  r.last_used_at = unsigned_member(health, "lastUsedAt");
  if (!r.last_used_at && r.idle_seconds) {
    std::optional<std::uint64_t> idle_ms = times_thousand(*r.idle_seconds);
    // With now_ms 1000000, 60 idle seconds give 940000; 2000 idle seconds reach back before the
    // epoch and give 0.
    r.last_used_at = idle_ms && *idle_ms <= now_ms ? now_ms - *idle_ms : 0;
  }
  r.free_at = unsigned_member(health, "freeAt");
  // A limit of 0 derives no time, so free_at stays absent unless the server reported one.
  if (!r.free_at && r.idle_seconds && r.idle_unload_after_seconds && *r.idle_unload_after_seconds != 0) {
    std::uint64_t limit = *r.idle_unload_after_seconds;
    std::uint64_t left = limit > *r.idle_seconds ? limit - *r.idle_seconds : 0;
    std::optional<std::uint64_t> left_ms = times_thousand(left);
    // With now_ms 1000000, a limit of 300 and 60 idle seconds leave 240 seconds, giving 1240000;
    // once idle reaches the limit the result is now_ms itself. Comparing with kMax - now_ms keeps
    // the sum from wrapping.
    r.free_at = left_ms && *left_ms <= kMax - now_ms ? now_ms + *left_ms : kMax;
  }
  return r;
}

DevureStatus status_from_health(const nlohmann::json& health, const std::string& base_url, std::uint64_t now_ms) {
  DevureStatus status;
  const nlohmann::json* responses = json::member(health, "responsesApi");
  // The type test must precede get<bool>(), which throws on a non-boolean. The number 1 or the
  // string "true" therefore counts as no support.
  if (!responses || !responses->is_boolean() || !responses->get<bool>()) {
    status.phase = "error";
    status.detail = std::string(kNoResponsesApiDetail);
  } else {
    std::string reported = json::text_member(health, "status").value_or("");
    if (reported == "ok" || reported == "ready") {
      status.phase = "ready";
      status.detail = "Devure XS ready";
    } else if (reported == "not_installed") {
      status.phase = "not_installed";
      status.detail = "Devure XS is not installed";
    } else {
      // Three reported words pass through as they are; a missing or unknown one, such as
      // "warming", becomes "starting" with the detail "sidecar starting".
      status.phase = reported == "error" || reported == "loading" || reported == "unloaded" ? reported : "starting";
      status.detail = "sidecar " + status.phase;
    }
  }
  status.base_url = base_url;
  status.backend = json::text_member(health, "backend");
  status.loaded_model = json::text_member(health, "loadedModel");
  status.memory_bytes = unsigned_member(health, "memoryBytes");
  Residency residency = residency_from_health(health, now_ms);
  status.idle_seconds = residency.idle_seconds;
  status.idle_unload_after_seconds = residency.idle_unload_after_seconds;
  status.last_used_at = residency.last_used_at;
  status.free_at = residency.free_at;
  status.updated_at = now_ms;
  return status;
}

}  // namespace orvex::devure
