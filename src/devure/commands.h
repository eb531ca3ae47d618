// The page commands of the local inference server: status and reload, the model folders,
// download and deletion, telemetry, settings and unload. Each takes the shared DevureManager.
#pragma once

namespace orvex::contract {
class CommandRegistry;
}

namespace orvex::devure {

void register_commands(contract::CommandRegistry& registry);

}  // namespace orvex::devure
