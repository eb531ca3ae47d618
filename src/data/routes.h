// The container routes of the tool loopback server (routes.cpp): list, read, register
// and probe evaluation containers through the data store, the container hydrator and the event
// broadcast found among the shared objects. The family's failures that are container preflight
// refusals are answered 409 with the refusal's own body, whichever area's route raised them.
#pragma once

namespace orvex::ipc {
class RouteTable;
}

namespace orvex::data {

/// GET /v1/containers, GET /v1/containers/{id}, POST /v1/containers, POST
/// /v1/containers/{id}/probe in the container family (the id is one percent-encoded path
/// segment), and the 409 reply of a container preflight refusal. The live rollout routes of the
/// same family come after these (visual_registry/rollout_routes.h).
void register_routes(ipc::RouteTable& routes);

}  // namespace orvex::data
