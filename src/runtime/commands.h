// The application's command table: every area that answers page commands adds its rows here,
// one line per area. orvex-desktop dispatches from this table and orvex-contract-export
// describes it for the page's generated bindings, so the two always list the same commands.
#pragma once

namespace orvex::contract {
class CommandRegistry;
}

namespace orvex::runtime {

/// Adds the rows of every area, in the order the areas are listed.
void register_all_commands(contract::CommandRegistry& registry);

}  // namespace orvex::runtime
