// The page command over the price table: tariff_catalog, the cards in force now. The
// application calls register_commands once while it builds the command table.
#pragma once

namespace orvex::contract {
class CommandRegistry;
}

namespace orvex::pricing {

/// Adds tariff_catalog and the type it answers (TariffCard).
void register_commands(contract::CommandRegistry& registry);

}  // namespace orvex::pricing
