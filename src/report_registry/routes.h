// The report routes of the tool loopback server (routes.cpp): reports, revisions, seals,
// visibility requests, experiments, the research log, block changes and trace attachment, over
// the shared ReportRegistry (the trace attachment also resolves the trace's projection from the
// data store).
#pragma once

namespace orvex::ipc {
class RouteTable;
}

namespace orvex::report_registry {

/// Adds the report family: /v1/reports..., /v1/report-seals... and
/// /v1/report-visibility-requests.
void register_routes(ipc::RouteTable& routes);

}  // namespace orvex::report_registry
