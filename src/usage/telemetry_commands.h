// The usage page command that needs the resolved backend: model_performance_get, the hosted
// model telemetry snapshot. Each call resolves the backend afresh, so a changed profile or key
// applies at once.
#pragma once

namespace orvex::contract {
class CommandRegistry;
}

namespace orvex::usage {

/// Adds model_performance_get and the types it reaches (ModelPerformanceSnapshot,
/// ModelPerformanceMetric). Called by register_commands.
void register_telemetry_commands(contract::CommandRegistry& registry);

}  // namespace orvex::usage
