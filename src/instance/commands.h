// The page commands that describe the installation itself: who this instance is
// (desktop_instance_diagnostics) and the screenshot preview (desktop_image_preview). The
// application calls register_commands once while it builds the command table.
#pragma once

namespace orvex::contract {
class CommandRegistry;
}

namespace orvex::instance {

/// Adds desktop_instance_diagnostics and desktop_image_preview and the types they reach.
void register_commands(contract::CommandRegistry& registry);

}  // namespace orvex::instance
