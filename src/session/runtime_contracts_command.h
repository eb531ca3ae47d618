// The runtime_contracts page command: the About view's rows, one per runtime the application
// pins, made from the one contract table the rest of the application enforces. What is installed
// and which release channel is selected belong to the optimizer manager and the plugin registry,
// areas above this one; the application registers their answers as a RuntimeInstallState
// (runtime_install_state.h).
#pragma once

namespace orvex::contract {
class CommandRegistry;
}

namespace orvex::session {

/// Adds runtime_contracts (never rejects once the state is registered) and describes
/// RuntimeContractView through register_types, so the application calls only this.
void register_runtime_contracts(contract::CommandRegistry& registry);

}  // namespace orvex::session
