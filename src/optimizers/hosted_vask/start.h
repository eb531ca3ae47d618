// Starting a hosted VASK Craftax run and bringing a stored one up to date. The start checks the
// recipe id, the hosted client and the Craftax containers endpoint before anything is written,
// registers the run's cancel switch, creates the local run (pause and resume off) and spawns its
// worker; nothing goes to the hosted service during the start. The reconciliation makes one pass
// of the worker's exchange for a stored run without a worker (after a restart), under the run's
// work lock; a run whose worker lives is the worker's, and the pass leaves it as stored. Both run
// on the caller's thread; the family row wires them into the recipe table.
#pragma once

#include <string>

#include "optimizers/hosted_vask/worker.h"
#include "optimizers/runs/families.h"
#include "optimizers/runs/service.h"

namespace orvex::optimizers::hosted_vask {

/// A fresh run id: "vask_craftax_" and 8 lowercase hexadecimal digits.
std::string new_run_id();

/// Starts the run; returns the created run and its creation event (not sent). Throws "unknown
/// hosted VASK recipe: {id}", the hosted client's and the containers probe's errors, and the
/// creation's, in each case before a run record exists.
RunOutcome start(const OptimizerService& service, const OptimizerRecipeRunRequest& request,
                 WorkerOptions options = {});

/// Whether the stored run was started by this recipe (summary "recipeId").
bool is_hosted_vask_run(const OptimizerRunRecord& run);

/// One pass for a hosted VASK run that is not finished and has no worker here: every events page
/// after the greatest stored "sourceSequenceNumber" (until one comes back empty), the service's
/// status, for a finished service run every page it wrote before that status, one state batch
/// when it differs from the last one stored, and for a finished service run the terminal event,
/// last (the service's own finish event only reports). Any other run, and one whose worker
/// lives, is returned as stored, without a request. Returns the run as stored afterwards.
OptimizerRunRecord reconcile_persisted(const OptimizerService& service, const std::string& run_id);

/// The recipe family row: catalog entry, start of "vask.craftax.hosted.v1" and the approval it
/// asks for (start_approval), reconciliation.
RecipeFamily family();

}  // namespace orvex::optimizers::hosted_vask
