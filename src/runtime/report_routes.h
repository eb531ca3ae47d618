// The report routes of the tool loopback server (report_routes.cpp): reports, revisions, seals,
// visibility requests, experiments, the research log and trace attachment, over the shared
// ReportRegistry.
#pragma once

#include "ipc/route_table.h"

namespace orvex::runtime {

/// Adds the report routes to the visual family of the table.
void register_report_routes(ipc::RouteTable& routes);

}  // namespace orvex::runtime
