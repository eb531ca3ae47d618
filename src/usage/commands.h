// The usage layer's page commands that need the resolved backend: model_performance_get, the
// hosted model telemetry snapshot. The application calls register_commands once while it builds
// the command table.
#pragma once

#include "contract/registry.h"

namespace orvex::usage {

/// Adds model_performance_get and the types it reaches.
void register_commands(contract::CommandRegistry& registry);

}  // namespace orvex::usage
