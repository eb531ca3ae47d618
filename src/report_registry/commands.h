// The report registry's page commands (reports_*).
#pragma once

namespace orvex::contract {
class CommandRegistry;
}

namespace orvex::report_registry {

/// Adds the twenty-four reports_* commands.
void register_commands(contract::CommandRegistry& registry);

}  // namespace orvex::report_registry
