// Whether a catalog entry can start now, and if not, why: a recipe family probes what its runs
// need (a variable, a file, a service) and an entry that fails a probe carries the probe's own
// message as "availabilityReason", so the page can name what is missing.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace orvex::optimizers {

/// None when `probe` passes, else the message (with its causes) of what it threw.
template <class Probe>
std::optional<std::string> probe_failure(Probe&& probe) {
  try {
    std::forward<Probe>(probe)();
    return std::nullopt;
  } catch (...) {
    return to_error(std::current_exception()).chain();
  }
}

/// The first failure of `probes`, tried in order; none when every one passes.
template <class... Probes>
std::optional<std::string> first_failure(Probes&&... probes) {
  std::optional<std::string> failure;
  ((failure ? void() : void(failure = probe_failure(std::forward<Probes>(probes)))), ...);
  return failure;
}

/// Sets "availability" ("available" without a reason, else "unavailable") and
/// "availabilityReason" (null, or the reason) on a catalog entry.
inline void set_availability(nlohmann::json& entry, const std::optional<std::string>& reason) {
  entry["availability"] = reason ? "unavailable" : "available";
  entry["availabilityReason"] = reason ? nlohmann::json(*reason) : nlohmann::json(nullptr);
}

}  // namespace orvex::optimizers
