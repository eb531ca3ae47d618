// The diagnostics routes of the tool loopback server (diagnostics_routes.cpp), over the
// runtime's one diagnostics service. They live with the runtime, which makes that service,
// because the transport itself records its requests into the diagnostics area below it.
#pragma once

namespace orvex::ipc {
class RouteTable;
}

namespace orvex::runtime {

/// POST (and for status GET) /v1/diagnostics/{status,query,tail,explain,bundle,clear-index}.
/// Bodies are diagnostic queries; a "sessionRef" member (the tool server adds one) is dropped.
void register_diagnostics_routes(ipc::RouteTable& routes);

}  // namespace orvex::runtime
