// The page commands of the terminals: terminal_create, terminal_list, terminal_snapshot,
// terminal_write, terminal_resize and terminal_close, thin wrappers around the TerminalManager
// that start-up shares. The application calls register_commands once while it builds the
// command table.
#pragma once

namespace orvex::contract {
class CommandRegistry;
}

namespace orvex::terminal {

/// Adds the six terminal commands and the types they reach (TerminalCreateRequest,
/// TerminalInfo, TerminalEvent).
void register_commands(contract::CommandRegistry& registry);

}  // namespace orvex::terminal
