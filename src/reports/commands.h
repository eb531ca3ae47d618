// The reports area's part of the command table: for now the type descriptions of every report
// record the page exchanges with the application (reports, revisions, blocks, sources, claims,
// requests, experiments, the research log, seals, uploads, comments and visibility requests),
// so that the report commands find them described. The application calls register_commands once
// while it builds the command table.
#pragma once

#include "contract/registry.h"

namespace orvex::reports {

/// Adds the report record types.
void register_commands(contract::CommandRegistry& registry);

}  // namespace orvex::reports
