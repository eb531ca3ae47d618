// The hosted VASK Craftax recipe as the recipe list offers it: its catalog entry (available
// whenever the hosted service's client can be configured), the Craftax containers endpoint that
// a run names (resolved from the environment and probed with one TCP connect), and the approval
// a start of this recipe asks for. No state; safe from any thread. The probe blocks its caller
// for at most 500 ms.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvex::optimizers::hosted_vask {

inline constexpr const char* kRecipeId = "vask.craftax.hosted.v1";
inline constexpr const char* kTokenVariable = "OPTIMIZERS_BETA_SERVICE_TOKEN";

/// The catalog entry: eight keys, "availability" "available" when HostedOptimizerClient::from_env
/// succeeds, else "unavailable". Never fails.
nlohmann::json recipe_catalog();

/// ORVEX_CONTAINERS_CRAFTAX_URL trimmed (unset or blank: "http://127.0.0.1:8100"), once an IP
/// address and port taken from it (schemes and trailing "/" removed) accepts a TCP connection
/// within 500 ms. Throws "Craftax Containers URL is not a host:port: {url}" (the parse error as
/// cause) or "Craftax Containers service is not listening at {url}; ...".
std::string craftax_containers_url();

/// What a start of the recipe must have approved: the rollout cap that covers the run (the
/// larger of the catalog's maxSearchRollouts and the configuration's max_rollouts, since the
/// service runs the configuration's budget) and the credentials it reads.
struct StartApproval {
  std::uint64_t max_rollouts = 0;
  std::vector<std::string> credential_names;

  /// {"maxRollouts": max_rollouts}
  nlohmann::json cap_json() const;
};
StartApproval start_approval();

}  // namespace orvex::optimizers::hosted_vask
