// What the session area adds to the command table. Sessions, runs and receipts are reached by
// the page only through other areas' commands; the one record of this area that the page
// receives is RuntimeContractView, the answer of runtime_contracts, whose row the application
// adds (it needs the optimizer manager and the plugin registry):
//
//   registry.add({.name = "runtime_contracts", .mode = Mode::sync, .result = "[RuntimeContractView]"},
//                params(shared<CoreRuntime>("state")),
//                [](CoreRuntime& rt) { return session::runtime_contract_views(rt.dev_channel(), rt.installed()); });
#pragma once

namespace orvex::contract {
class CommandRegistry;
}

namespace orvex::session {

/// Describes RuntimeContractView, with its documentation texts, in the registry's catalog.
void register_types(contract::CommandRegistry& registry);

}  // namespace orvex::session
