// Recovery of finished GEPA recipe runs: a run whose worker missed the tail of the runtime's
// events, failed before recording its results, or ended with the application, is brought up to
// date from its run folder (events.jsonl, the result files, the candidate registry, the proposer
// workspaces and the failure diagnostic). Idempotent: what the store already holds is never
// offered again. Only folders under the GEPA family's run roots are read. Any thread; the
// refresh of one run calls it, one call at a time.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "optimizers/runs/models.h"

namespace orvex::optimizers {
class OptimizerService;
}

namespace orvex::optimizers::recipes {

inline constexpr std::string_view kRecoveredFailureMessage =
    "The local optimizer recipe failed; inspect the bounded stderr tail below.";

/// Whether the run is a finished product GEPA recipe run (what reconcile_persisted works on).
bool is_finished_gepa_recipe_run(const OptimizerRunRecord& run);

/// Appends what the finished run's folder holds and the store lacks; returns the run as stored
/// afterwards (unchanged for runs that are not finished GEPA recipe runs or whose folder lies
/// outside `run_roots`).
OptimizerRunRecord reconcile_persisted(OptimizerService& service, const std::string& run_id,
                                       const std::vector<std::filesystem::path>& run_roots);

}  // namespace orvex::optimizers::recipes
