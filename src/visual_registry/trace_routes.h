// The trace routes of the loopback server, for orvex-traces-mcp: list and read stored traces,
// run a typed trace query (its result kept as a query snapshot), read a snapshot, and open a
// trace's rollout inspector or a snapshot's catalog visual in a conversation's panel.
#pragma once

#include <string_view>

#include "data/query_snapshot.h"
#include "ipc/route_table.h"
#include "storage/committed_events.h"
#include "visual_registry/visual_registry.h"

namespace orvex::visual_registry {

inline constexpr std::string_view kCatalogTemplate = "trace.catalog.v1";

/// The catalog visual of a query snapshot ("vis_query_{snapshot id}"), created on first use; a
/// create that loses a race to another caller reads the winner's visual.
visuals::VisualRecord ensure_query_catalog(const VisualRegistry& registry, const storage::CommittedEvents& events,
                                           const data::QuerySnapshot& snapshot);

/// GET /v1/traces (and "/v1/traces/"), POST /v1/traces/{get,open,query,snapshot,open_query}.
void register_trace_routes(ipc::RouteTable& routes);

}  // namespace orvex::visual_registry
