// Refresh: a run brought up to date with where it executes, and its projection with its cursor.
// A run whose worker lives here is the worker's: the families' reconciliations leave its source
// and its ending to it (worker_owns_run).
#include "optimizers/runs/service.h"

#include "optimizers/runs/following.h"

namespace orvex::optimizers {

bool OptimizerService::worker_owns_run(const std::string& run_id) const {
  return has_local_recipe(run_id) || has_live_worker(run_id);
}

OptimizerRunRecord OptimizerService::refresh(const std::string& run_id) const {
  std::optional<OptimizerRunRecord> first;
  try {
    first = get_run(run_id);
  } catch (const std::exception&) {
    // The second read below reports it.
  }
  if (first && first->source == "cloud") {
    OptimizerReconcileRequest request;
    request.optimizer_run_id = run_id;
    request.open_visual = false;
    return reconcile_cloud(request).run;
  }
  // A hosted run that ended here while its service did not confirm the cancel: asked again.
  if (first && cancel_pending(*first)) send_pending_cancel(run_id);
  OptimizerRunRecord run = get_run(run_id);
  std::shared_ptr<const RecipeFamilies> table = families();
  for (const RecipeFamily& family : *table) {
    if (family.reconciles && family.reconcile && family.reconciles(run)) run = family.reconcile(*this, run_id);
  }
  // The run's slices are served from its projection, which follows every append; a refresh only
  // makes sure it stands at the run's cursor, folding forward what it lacks instead of replaying
  // the whole log, so a refresh costs the same at any length of the run.
  run = get_run(run_id);
  bring_projection_to(run);
  return run;
}

}  // namespace orvex::optimizers
