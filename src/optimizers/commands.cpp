#include "optimizers/commands.h"

#include "contract/registry.h"
#include "optimizers/service.h"
#include "registry/live_streams.h"

namespace orvex::optimizers {

using namespace contract;

void register_commands(CommandRegistry& registry) {
  registry.add({.name = "visual_subscription_ready", .mode = Mode::async, .result = "json"},
               params(shared<OptimizerService>("state"),
                      arg<registry::VisualReadyRequest>("request", registry::visual_ready_request_spec())),
               [](OptimizerService& service, const registry::VisualReadyRequest& request) {
                 return service.record_visual_ready(request);
               });
}

}  // namespace orvex::optimizers
