// The page commands answered by the storage layer. The application calls register_commands once
// while it builds the command table.
#pragma once

namespace orvex::contract {
class CommandRegistry;
}

namespace orvex::storage {

/// Adds the storage rows (core_diagnostics and the four journal readers) and the types they
/// reach: CoreDiagnostics, AppEvent and EventSource. Other areas whose results carry events
/// refer to AppEvent by name and do not describe it again. The rows take the `Storage` that the
/// application registers as a part of its runtime.
void register_commands(contract::CommandRegistry& registry);

}  // namespace orvex::storage
