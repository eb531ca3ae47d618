// The page commands of the visual registry: reading, creating, revising, saving, forking,
// archiving, drawing and showing visuals, and their sources and renditions. Every writing
// command publishes the event of its committed write (events.h) before it answers; a failure to
// publish rejects the call although the write stands. The application calls register_commands
// once while it builds the command table.
#pragma once

namespace orvex::contract {
class CommandRegistry;
}

namespace orvex::registry {

/// Adds the thirteen visual commands; they take the shared VisualRegistry and the committed-event
/// broadcast.
void register_commands(contract::CommandRegistry& registry);

}  // namespace orvex::registry
