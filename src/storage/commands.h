// The page commands answered by the storage layer. The application calls register_commands once
// while it builds the command table.
#pragma once

#include "contract/registry.h"

namespace orvex::storage {

/// Adds the storage rows (core_diagnostics) and the types they reach. The rows take the
/// `Storage` that the application registers as a part of its runtime.
void register_commands(contract::CommandRegistry& registry);

}  // namespace orvex::storage
