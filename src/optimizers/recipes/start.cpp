/*
 * Checks a GEPA recipe start and then carries it out, with ready_manager as the gate both steps
 * pass. check_start hands on nothing but the approval request, so start looks the manager up again
 * for itself. From there the prepared run's id ties together the queued event, the cancel switch
 * and the worker.
 */
#include "optimizers/recipes/start.h"

#include "core/error.h"
#include "optimizers/manager/manager.h"
#include "optimizers/manager/pins.h"
#include "optimizers/recipes/catalog.h"
#include "optimizers/recipes/config.h"
#include "optimizers/recipes/events.h"
#include "optimizers/recipes/prepare.h"
#include "optimizers/recipes/worker.h"
#include "optimizers/runs/recipe_start.h"
#include "plugins/records.h"

namespace orvex::optimizers::recipes {

namespace {

std::shared_ptr<manager::OptimizerManager> ready_manager(const OptimizerService& service) {
  auto manager = std::dynamic_pointer_cast<manager::OptimizerManager>(service.manager());
  // The cast gives null both for a service without a manager and for a manager of another type;
  // either is reported as not installed.
  if (!manager) throw plugins::plugin_not_ready_error({"not_installed", "install"});
  manager::require_plugin_ready(*manager);
  return manager;
}

}  // namespace

RecipeApprovalRequest check_start(const OptimizerService& service, const nlohmann::json& entry,
                                  const std::string& recipe_id) {
  // The calls down to the return serve as checks only and their results are dropped; one that
  // throws ends the start before an approval is built.
  profile_for_recipe(recipe_id);
  (void)(recipe_id == kCraftaxSmoke ? craftax_cookbook_root() : banking77_cookbook_root());
  (void)resolve_uv();
  (void)resolve_codex_home();
  (void)resolve_secret("OPENAI_API_KEY");
  (void)ready_manager(service);
  return limits_approval_request(entry, recipe_id);
}

RunOutcome start(const OptimizerService& service, OptimizerRecipeRunRequest request,
                 const std::optional<approvals::PaidComputeCap>& cap) {
  // Copied out because the request is moved into the preparation below, while the cap still needs
  // the id.
  const std::string recipe_id = request.recipe_id;
  std::shared_ptr<manager::OptimizerManager> manager = ready_manager(service);

  PreparedRecipeRun prepared =
      materialize_prepared_run(service, std::move(request), "starting", manager_pin(service), false);
  const std::string run_id = prepared.record.id;
  if (cap) hold_config_to_cap(prepared.config_file, *cap, recipe_id == kCraftaxSmoke);
  OptimizerService writer(service);
  append_status_event(writer, run_id, "optimizer.run.queued", "queued");
  // The sender is registered before the worker is spawned, so a cancel that arrives as soon as the
  // worker runs finds its switch.
  auto [sender, receiver] = make_cancel_switch();
  service.register_local_recipe(run_id, std::move(sender));
  spawn_recipe_worker(writer, run_id, prepared.cookbook, prepared.config_file, prepared.run_directory, manager,
                      std::move(receiver));
  return RunOutcome{std::move(prepared.record), std::move(prepared.event)};
}

}  // namespace orvex::optimizers::recipes
