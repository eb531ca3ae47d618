// The descriptions of the optimizer records that the page's bindings are generated from: the run
// record and its parts, the event envelope, the state slice and the request records. Registered
// by the optimizer commands together with their rows; building the table is single-threaded.
#pragma once

namespace orvex::contract {
class CommandRegistry;
}

namespace orvex::optimizers {

/// Adds the thirteen optimizer record types to the registry's type catalog.
void describe_types(contract::CommandRegistry& registry);

}  // namespace orvex::optimizers
