// Whether an agent turn that Orvex Cloud meters may start. The agent's send-turn command asks
// before every turn on the hosted cloud provider ("orvex-cloud"), and sends nothing to the agent
// when it is refused: admit_metered_turn is its entry point. Each check reads the account afresh
// through a client of its own, so a refusal never comes from another turn's cached copy.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/account_client.h"
#include "core/time.h"

namespace orvex::cloud {

/// The refusal text for a turn given this read, or nothing when the turn is admitted. In this
/// order: key missing or rejected; stale balance; no snapshot (the read's message, else "balance
/// is unknown"); account status other than exactly "active"; "remaining_cents" present and at
/// most 0. An absent "remaining_cents" admits. Pure.
std::optional<std::string> validate_turn_admission(const SnapshotRead& read);

/// Reads the account of `base_url` with `api_key` through a new client (empty cache, forced
/// fetch, `now` as the read's time) and judges the read with validate_turn_admission.
std::optional<std::string> admit_metered_turn(std::string_view base_url, const std::optional<std::string>& api_key,
                                              time::Instant now,
                                              std::chrono::milliseconds request_timeout = kAccountRequestTimeout);

/// The same for the backend resolved now from the environment, config.toml and the env file; a
/// backend that cannot be resolved refuses the turn with the resolution's error text.
std::optional<std::string> admit_metered_turn();

}  // namespace orvex::cloud
