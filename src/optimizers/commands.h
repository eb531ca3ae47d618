// The page commands answered by the optimizer service. For now the one the live visuals send:
// visual_subscription_ready, the page's report that it replayed and subscribed to a run's live
// visual, whose receipt the service stores in the run. The application calls register_commands
// once while it builds the command table; the rows take the shared OptimizerService.
#pragma once

namespace orvex::contract {
class CommandRegistry;
}

namespace orvex::optimizers {

void register_commands(contract::CommandRegistry& registry);

}  // namespace orvex::optimizers
