// The routes the tool servers reach beside the visual, report and plugin ones: evaluation
// containers (list, read, register, probe), the diagnostic record (status, query, tail,
// explain, bundle, clear-index) and a conversation's presentation (title, mascot emotion,
// summary). Each calls the same service the page commands use, found among the shared objects.
#pragma once

#include "ipc/route_table.h"

namespace orvex::ipc {

/// GET /v1/containers, GET /v1/containers/{id}, POST /v1/containers, POST
/// /v1/containers/{id}/probe, in the family of everything else. The id is one percent-encoded
/// path segment.
void register_container_routes(RouteTable& routes);

/// POST (and for status GET) /v1/diagnostics/{status,query,tail,explain,bundle,clear-index}.
/// Bodies are diagnostic queries; a "sessionRef" member (the tool server adds one) is dropped.
void register_diagnostics_routes(RouteTable& routes);

/// POST /v1/sessions/present.
void register_session_routes(RouteTable& routes);

/// All three.
void register_service_routes(RouteTable& routes);

}  // namespace orvex::ipc
