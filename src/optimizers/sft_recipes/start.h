// The start of a local fine-tuning smoke run and the family's row. One smoke run runs at a time
// (both would share :8098 and the first would kill the service under the second); that slot is
// the only state shared between threads, behind its own lock.
#pragma once

#include <string>

#include "optimizers/runs/families.h"
#include "optimizers/runs/models.h"
#include "optimizers/sft_recipes/worker.h"

namespace orvex::optimizers {
class OptimizerService;
struct RunOutcome;
}  // namespace orvex::optimizers

namespace orvex::optimizers::sft_recipes {

/// A fresh run id: "craftax_sft_smoke_" and 8 lowercase hexadecimal digits.
std::string new_run_id();

/// Starts a run: prerequisites, keys, the one-run slot ("a local fine-tuning smoke run is already
/// running"), the run folder, the record (pause and resume off), the switch and the worker
/// thread. Returns the created run and its creation event (not sent). Nothing exists when a
/// check fails; a later failure leaves what was made (the folder).
RunOutcome start(const OptimizerService& service, const OptimizerRecipeRunRequest& request,
                 const WorkerTimings& timings = {});

/// The family row: the catalog entry and the start of the one recipe id.
RecipeFamily family();

}  // namespace orvex::optimizers::sft_recipes
