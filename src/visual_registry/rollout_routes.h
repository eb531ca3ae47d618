// The live rollout routes of a registered evaluation container: prepare a rollout (the
// container declares its event stream), start it once that stream reports "stream.subscribed",
// poll its events, and read the container's authoritative state of a rollout. The host guesses
// nothing: stream URLs come from the container's declaration, seeds and policies from the
// caller. Every request goes to the container's own loopback HTTP address only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/http_client.h"
#include "ipc/route_table.h"

namespace orvex::visual_registry {

/// The container's base URL without trailing "/", when it is http on 127.0.0.1, localhost or
/// [::1]. Throws "invalid container base URL" or "live rollout execution is limited to
/// registered loopback HTTP containers".
std::string validated_loopback_rollout_base(std::string_view base_url);

/// Whether a container's rollout status says the rollout has begun: "started" or "terminated"
/// true, or "status" one of running, failed, completed, cancelled, truncated.
bool rollout_started(const nlohmann::json& status);

/// POST /v1/containers/{id}/rollouts/{prepare,start,poll}, GET
/// /v1/containers/{id}/rollouts/{rollout id}, and POST /v1/containers/{id}/rollouts (1 to 10
/// scripted engine-acceptance rollouts of an explicit action list, each event log kept in the
/// live-evaluation spool), in the container family after the data area's container routes
/// (data/routes.h). They live here because a start checks the live visual it is given. Ids
/// come as one percent-encoded path segment each.
void register_rollout_routes(ipc::RouteTable& routes);

}  // namespace orvex::visual_registry
