// The saved output of an evaluation run (worker.stdout.log) checked against what the store holds
// of it. At the next start after the application went mid-run, the saved output is made whole
// from the saved lines and the runtime's own file, put together where the start record beside
// it says; a record that does not match (damaged, or written by another version) would leave the
// saved output short or with lines twice. Whatever the record said, the result is checked: each
// worker event the run stored must be in it once, and where it is not the saved output is made
// anew from the stored events.
#pragma once

#include <filesystem>
#include <string>

#include "optimizers/runs/service.h"

namespace orvex::optimizers::eval_recipes {

/// Whether the saved output at `saved` holds every worker event the run stored ("{run}:eval:{n}")
/// and none of its worker events twice. Lines that are no worker events are not counted. A file
/// that cannot be read holds nothing.
bool saved_output_matches_store(const OptimizerService& service, const std::string& run_id,
                                const std::filesystem::path& saved);

/// Replaces the saved output (atomically) with the run's stored worker events, one compact JSON
/// object a line, in the order they were stored. Throws what the reads and the write throw.
void save_stored_output(const OptimizerService& service, const std::string& run_id,
                        const std::filesystem::path& saved);

}  // namespace orvex::optimizers::eval_recipes
