// The page commands of the optimizer manager: optimizer_sidecar_status (a full refresh, so it
// also publishes a status) and optimizer_sidecar_version, which only read, and the life-cycle
// commands optimizer_sidecar_install, _start, _stop and _uninstall, each approved through the
// shared approval broker first; over the shared optimizers::manager::OptimizerManager, with the
// two records' descriptions.
#pragma once

namespace orvex::contract {
class CommandRegistry;
}

namespace orvex::optimizers::manager {

void register_commands(contract::CommandRegistry& registry);

}  // namespace orvex::optimizers::manager
