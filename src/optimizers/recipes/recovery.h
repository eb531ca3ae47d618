// Recovery of GEPA recipe runs from their run folders. A finished run that does not hold its
// ending event (one ended by a status alone) is brought up to date on refresh from its run
// folder (events.jsonl, the result files, the candidate registry, the proposer workspaces and the
// failure diagnostic); a run that holds it takes nothing after it, and what its folder gained is
// told of instead; a run ended "interrupted" (by an earlier version, which did not take its
// folder's events in first) says on its error, once, that it does not show them. Idempotent:
// what the store already holds is never offered again. A diagnostic added to a failed run keeps
// the reason the run has. A last line of events.jsonl that was cut off is not taken in, and is
// told of once. A run whose worker went with a killed application has its
// folder's events taken in at the next start, before its ending is recorded. Only folders under
// the GEPA family's run roots are read. Any thread: a reconciliation holds the run's work lock
// and leaves a run alone while its worker lives (the worker takes in and ends its own run).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "optimizers/recipes/events.h"
#include "optimizers/runs/models.h"

namespace orvex::optimizers {
class OptimizerService;
}

namespace orvex::optimizers::recipes {

inline constexpr std::string_view kRecoveredFailureMessage =
    "The local optimizer recipe failed; inspect the bounded stderr tail below.";

/// Whether the run is a product GEPA recipe run: its summary names a product recipe
/// ("recipeId") and a run folder ("runDirectory").
bool is_gepa_recipe_run(const OptimizerRunRecord& run);
/// Whether the run is a finished product GEPA recipe run (what reconcile_persisted works on):
/// completed, failed, cancelled or interrupted.
bool is_finished_gepa_recipe_run(const OptimizerRunRecord& run);

/// Appends the entries of `directory`/events.jsonl whose event ids are not among `stored`, in
/// their order, numbered after `run`'s cursor (an object without "_seq" gets its line index + 2);
/// lines that are not JSON are skipped; the runtime's word that the run finished is marked as
/// `ended_by` says (mark_endings). Returns how many were offered. Throws "read persisted Banking77
/// events: {why}" when the file cannot be read (larger than 64 MiB, say).
std::size_t append_persisted_events(OptimizerService& service, const OptimizerRunRecord& run,
                                    const std::filesystem::path& directory,
                                    const std::vector<OptimizerEventEnvelope>& stored,
                                    EndedBy ended_by = EndedBy::events);

/// Appends what the finished run's folder holds and the store lacks; returns the run as stored
/// afterwards (unchanged for runs that are not finished GEPA recipe runs, whose worker still
/// lives or whose folder lies outside `run_roots`). For a run that holds its ending only the
/// folder's events are offered, which the store leaves out and tells of. A failed run without a diagnostic that
/// carries a stderr tail gets one ("{run}:forgeway:recovered-diagnostic", once) whose message is
/// the run's own reason, else kRecoveredFailureMessage: always when it has no diagnostic, else
/// only when its stderr log now gives a tail.
OptimizerRunRecord reconcile_persisted(OptimizerService& service, const std::string& run_id,
                                       const std::vector<std::filesystem::path>& run_roots);

/// append_persisted_events for the run as stored now against every event it holds; 0 when
/// `directory` has no events.jsonl.
std::size_t take_in_persisted(OptimizerService& service, const std::string& run_id,
                              const std::filesystem::path& directory, EndedBy ended_by = EndedBy::events);

/// Takes in what the folder of a run whose worker is gone (the application was killed) still
/// holds: the events.jsonl entries the store lacks, in order, so the run's ending comes after
/// them. Nothing for a run that is not a product GEPA recipe run or whose folder lies outside
/// `run_roots`.
void take_in_unfinished(OptimizerService& service, const OptimizerRunRecord& run,
                        const std::vector<std::filesystem::path>& run_roots);

}  // namespace orvex::optimizers::recipes
