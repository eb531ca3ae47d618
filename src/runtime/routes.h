// The tool loopback server's route table: every area whose services answer the tool servers
// adds its route family here, one line per area, from its own register_routes(RouteTable&).
// The desktop's start-up builds the table once and serves it (ipc/tool_loopback_server.h).
#pragma once

#include "ipc/route_table.h"

namespace orvex::runtime {

/// Adds the route families of every area, in the order the areas are listed.
void register_all_routes(ipc::RouteTable& routes);

}  // namespace orvex::runtime
