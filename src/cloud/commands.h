// The page commands of the cloud: device sign-in, the account summary and sign-out, billing
// links, the update check, and the hosted research-agent sessions (vantel/commands.h). The
// application calls register_commands once while it builds the command table.
#pragma once

namespace orvex::contract {
class CommandRegistry;
}

namespace orvex::cloud {

/// Adds the account, sign-in and update rows with their types, and the research-agent rows. The
/// rows take the shared DeviceAuthManager, AccountCloudClient, storage and VantelService, and
/// the application handle (its URL opener).
void register_commands(contract::CommandRegistry& registry);

}  // namespace orvex::cloud
