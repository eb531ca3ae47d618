// The page commands of the cloud: account_open_billing opens a checkout or the billing portal in
// the user's browser, and the hosted research-agent sessions have theirs (vantel/commands.h). The application calls register_commands once while it builds
// the command table.
#pragma once

namespace orvex::contract {
class CommandRegistry;
}

namespace orvex::cloud {

/// Adds account_open_billing and its BillingAction type (the row takes the shared
/// AccountCloudClient and the application handle, its URL opener), and the research-agent rows.
void register_commands(contract::CommandRegistry& registry);

}  // namespace orvex::cloud
