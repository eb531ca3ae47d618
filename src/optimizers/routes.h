// The optimizer family of the tool loopback server: every route under "/v1/optimizers" that the
// optimizer tool server uses (run list and reads, slices, events, result, readiness wait, cloud
// list, algorithms; create, open_visual, refresh, pause, resume, cancel, finalize, import_local,
// reconcile_cloud) and the staging of evaluation candidates. Recipe and prepared-run paths are
// not served yet and answer the unsupported-route text. Every reply is built fresh; the routes publish nothing themselves and
// hand the operation's journaled event back in the reply. Handlers run on many connection
// threads at once and hold no state.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

namespace orvex::ipc {
class RouteTable;
struct RouteCall;
}  // namespace orvex::ipc

namespace orvex::optimizers {

/// Answers one optimizer route; throws "unsupported optimizer IPC route {method} {path}" for a
/// path it does not serve.
std::optional<nlohmann::json> dispatch_optimizer(const ipc::RouteCall& call);

/// Adds the optimizer family's handler.
void register_routes(ipc::RouteTable& routes);

}  // namespace orvex::optimizers
