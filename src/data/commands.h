// The page commands answered by the data store: counts, the trace listing and lookup, trace
// ingest, projection resolution and the usage listing. The application calls register_commands
// once while it builds the command table, and registers the DataStore of its runtime and the
// runtime's event sender as shared objects.
#pragma once

namespace orvex::contract {
class CommandRegistry;
}

namespace orvex::data {

/// Adds the rows data_counts, data_traces_list, data_traces_get, data_traces_ingest,
/// data_trace_projection_resolve and data_usage_list, the container rows (container_commands.h),
/// and the record types they reach.
void register_commands(contract::CommandRegistry& registry);

}  // namespace orvex::data
