// The page commands of the legacy migration: migration_scan, migration_prepare, migration_apply
// and migration_cancel, thin wrappers around the MigrationService that start-up shares. The
// three asynchronous ones reject a failure with the outermost message of its chain as a plain
// string, which is how their caller tells the cases apart.
#pragma once

namespace orvex::contract {
class CommandRegistry;
}

namespace orvex::migration {

/// Adds the four migration commands and the types they reach.
void register_commands(contract::CommandRegistry& registry);

}  // namespace orvex::migration
