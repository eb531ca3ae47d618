// The page commands of the optimizer manager that only read: optimizer_sidecar_status (a full
// refresh, so it also publishes a status) and optimizer_sidecar_version, over the shared
// optimizers::manager::OptimizerManager, with the two records' descriptions.
#pragma once

namespace orvex::contract {
class CommandRegistry;
}

namespace orvex::optimizers::manager {

void register_commands(contract::CommandRegistry& registry);

}  // namespace orvex::optimizers::manager
