#include "optimizers/recipes/start.h"

#include "core/error.h"
#include "optimizers/manager/manager.h"
#include "optimizers/manager/pins.h"
#include "optimizers/recipes/catalog.h"
#include "optimizers/recipes/events.h"
#include "optimizers/recipes/prepare.h"
#include "optimizers/recipes/worker.h"
#include "plugins/records.h"

namespace orvex::optimizers::recipes {

RunOutcome start(const OptimizerService& service, OptimizerRecipeRunRequest request) {
  const std::string recipe_id = request.recipe_id;
  auto manager = std::dynamic_pointer_cast<manager::OptimizerManager>(service.manager());
  if (!manager) throw plugins::plugin_not_ready_error({"not_installed", "install"});
  manager::require_plugin_ready(*manager);

  PreparedRecipeRun prepared =
      materialize_prepared_run(service, std::move(request), "starting", manager_pin(service), false);
  const std::string run_id = prepared.record.id;
  OptimizerService writer(service);
  append_status_event(writer, run_id, "optimizer.run.queued", "queued");
  auto [sender, receiver] = make_cancel_switch();
  service.register_local_recipe(run_id, std::move(sender));
  spawn_recipe_worker(writer, run_id, prepared.cookbook, prepared.config_file, prepared.run_directory, manager,
                      std::move(receiver));
  return RunOutcome{std::move(prepared.record), std::move(prepared.event)};
}

}  // namespace orvex::optimizers::recipes
