/*
 * Describes the recipe, finds the containers endpoint and works out the approval, each computed
 * afresh on every call. The catalog entry tests only whether the service's client can be
 * configured; the endpoint is probed separately, when a start or its approval request needs it, so
 * listing recipes does not wait on that connection.
 */
#include "optimizers/hosted_vask/recipe.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string_view>

#include "core/error.h"
#include "core/socket_address.h"
#include "core/text.h"
#include "optimizers/cloud/hosted_client.h"
#include "optimizers/hosted_vask/craftax_config.h"
#include "optimizers/runs/availability.h"

namespace orvex::optimizers::hosted_vask {

using nlohmann::json;

namespace {

constexpr const char* kDefaultContainersUrl = "http://127.0.0.1:8100";
constexpr int kProbeLimitMs = 500;

// Removes the prefix as often as it repeats, by shortening the view and leaving the text behind it
// alone. The prefix must not be empty: an empty one matches forever and the loop would not end.
void strip_prefix(std::string_view& text, std::string_view prefix) {
  while (text.substr(0, prefix.size()) == prefix) text.remove_prefix(prefix.size());
}

}  // namespace

json recipe_catalog() {
  json entry{
      {"id", kRecipeId},
      {"title", "Hosted VASK \u00b7 Craftax"},
      {"algorithmId", "ro-ro"},
      {"task", "craftax"},
      {"limits",
       {
           {"producer", "zazeveridu-vize"},
           {"trainSeeds", json::array({101, 102})},
           {"heldoutSeeds", json::array({501})},
           {"maxSearchRollouts", 2},
           {"proposerRounds", 1},
           {"candidatesPerProposer", 1},
           {"streamTransport", "sse"},
           {"streamSlot", "stream"},
           {"streamRetention", "run"},
       }},
      {"credentialInputs", json::array()},
      {"prerequisites", json::array({"ORVEX_OPTIMIZERS_BETA_URL (default http://127.0.0.1:8879)",
                                     "OPTIMIZERS_BETA_SERVICE_TOKEN",
                                     "ORVEX_CONTAINERS_CRAFTAX_URL (default http://127.0.0.1:8100)",
                                     "zazeveridu-vize proposer credentials"})},
  };
  // The client is built only to see whether that fails, and is then discarded.
  set_availability(entry, probe_failure([] { (void)cloud::HostedOptimizerClient::from_env(); }));
  return entry;
}

std::string craftax_containers_url() {
  std::string url = kDefaultContainersUrl;
  if (const char* value = std::getenv("ORVEX_CONTAINERS_CRAFTAX_URL")) {
    const std::string_view trimmed = trim(value);
    if (!trimmed.empty()) url = std::string(trimmed);
  }
  std::string_view address = url;
  strip_prefix(address, "http://");
  strip_prefix(address, "https://");
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);

  SocketAddress socket;
  try {
    socket = parse_socket_address(address);
  } catch (const Error& cause) {
    throw Error("Craftax Containers URL is not a host:port: " + url).caused_by(cause);
  }
  if (!tcp_connects(socket, std::chrono::milliseconds(kProbeLimitMs))) {
    throw Error("Craftax Containers service is not listening at " + url +
                "; start the craftax_engine fa\u00e7ade or set ORVEX_CONTAINERS_CRAFTAX_URL");
  }
  return url;
}

json StartApproval::cap_json() const { return {{"maxRollouts", max_rollouts}}; }

StartApproval start_approval() {
  const std::uint64_t listed = recipe_catalog()["limits"]["maxSearchRollouts"].get<std::uint64_t>();
  const std::uint64_t configured = craftax_config("", "")["go_ex"]["max_rollouts"].get<std::uint64_t>();
  // With the present constants this is max(2, 4) = 4.
  return {std::max(listed, configured), {kTokenVariable}};
}

}  // namespace orvex::optimizers::hosted_vask
