// Starting a hosted fine-tuning run and bringing a stored one up to date. A start resolves what
// its recipe needs (the service's client; for the Tinker recipes the base model and the local
// evaluation slot or Banking77 shard), renders the run's configuration document, creates the
// local run (pause and resume off: the service offers neither) and spawns its worker, the run's
// switch registered before the run exists; nothing goes to the service during the start, and
// every failure comes before the run exists. The reconciliation makes one pass of the worker's
// exchange for a stored, unfinished run whose worker is gone (after a restart); a run whose
// worker lives is the worker's. Both run on the caller's thread; the family row wires them
// into the recipe table.
#pragma once

#include <string>

#include "optimizers/hosted_sft/worker.h"
#include "optimizers/runs/families.h"
#include "optimizers/runs/service.h"

namespace orvex::optimizers::hosted_sft {

/// The recipe's start by its id; "unknown hosted SFT recipe: {id}" for any other id.
RunOutcome start(const OptimizerService& service, const OptimizerRecipeRunRequest& request,
                 WorkerOptions options = {});

/// Run "sft_hosted_{h}", training file "file_train_{h}"; reads neither baseModel nor datasetShard.
RunOutcome start_fixture(const OptimizerService& service, const OptimizerRecipeRunRequest& request,
                         WorkerOptions options = {});
/// Run "sft_craftax_nemo_{h}": the base model resolved, the Craftax slot probed, and
/// ORVEX_SFT_TRAIN_JSONL (trimmed, unchecked) as the optional corpus path.
RunOutcome start_craftax_nemotron(const OptimizerService& service, const OptimizerRecipeRunRequest& request,
                                  WorkerOptions options = {});
/// Run "sft_banking77_{shard}_{h}": the base model resolved, the shard (datasetShard trimmed,
/// "train_a" when blank) written, the container URL taken.
RunOutcome start_banking77(const OptimizerService& service, const OptimizerRecipeRunRequest& request,
                           WorkerOptions options = {});

/// Whether the stored run was started by one of the hosted fine-tuning recipes.
bool is_hosted_sft_run(const OptimizerRunRecord& run);

/// One pass for a hosted fine-tuning run that is not finished and has no worker here, under the
/// run's work lock: the events after the greatest stored "sourceSequenceNumber" until a page
/// comes back short, the service's status and, for a terminal one, the pages written before it
/// and the terminal update. Any other run, and one whose worker lives, is returned as stored,
/// without a request. Returns the run as stored afterwards.
OptimizerRunRecord reconcile_persisted(const OptimizerService& service, const std::string& run_id);

/// The recipe family row: the three catalog entries, their start, the reconciliation.
RecipeFamily family();

}  // namespace orvex::optimizers::hosted_sft
