// The page commands of the visual models: the template list and lookup, and the type
// descriptions of every visual record the page exchanges with the application (requests,
// records, revisions, annotations, seals, uploads, templates and their contracts), so that the
// visual registry's commands find them described. The application calls register_commands once
// while it builds the command table.
#pragma once

#include "contract/registry.h"

namespace orvex::visuals {

/// Adds visuals_templates_list and visuals_templates_get (answered at once, on the calling
/// thread, from the template root of visuals_root()) and the visual record types.
void register_commands(contract::CommandRegistry& registry);

}  // namespace orvex::visuals
