// Refresh: a run brought up to date with where it executes, and its slices re-cached.
#include "optimizers/service.h"
#include "optimizers/store.h"

namespace orvex::optimizers {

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
    request.after_seq = first->cursor_seq;
    request.open_visual = false;
    return reconcile_cloud(request).run;
  }
  OptimizerRunRecord run = get_run(run_id);
  std::shared_ptr<const RecipeFamilies> table = families();
  for (const RecipeFamily& family : *table) {
    if (family.reconciles && family.reconcile && family.reconciles(run)) run = family.reconcile(*this, run_id);
  }
  const std::vector<OptimizerStateSlice> slices = project_slices(run_id, run.cursor_seq, std::nullopt);
  database().run([&](storage::Connection& conn) {
    for (const OptimizerStateSlice& slice : slices) cache_slice(conn, slice);
  });
  return get_run(run_id);
}

}  // namespace orvex::optimizers
