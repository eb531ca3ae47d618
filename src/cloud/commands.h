// The page commands of the cloud account: account_open_billing opens a checkout or the billing
// portal in the user's browser. The application calls register_commands once while it builds
// the command table.
#pragma once

namespace orvex::contract {
class CommandRegistry;
}

namespace orvex::cloud {

/// Adds account_open_billing and its BillingAction type. The row takes the shared
/// AccountCloudClient and the application handle (its URL opener).
void register_commands(contract::CommandRegistry& registry);

}  // namespace orvex::cloud
