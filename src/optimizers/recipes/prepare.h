// Preparation of a GEPA recipe run: from the recipe id to a run folder beside the cookbook
// (runs/{run id}) holding the generated forgeway.recipe.toml, the run record stored in the
// optimizer service, and the run pinned to the installed optimizer runtime. Nothing is launched.
// The run id passes the run-id rule and the cookbook path must be valid UTF-8 before any folder
// is made; a later failure leaves what earlier steps made. Runs on the caller's thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "optimizers/runs/models.h"
#include "optimizers/runs/service.h"
#include "storage/app_event.h"

namespace orvex::optimizers::recipes {

/// A prepared run as handed to the caller, who publishes the creation event.
struct PreparedRecipeRun {
  OptimizerRunRecord record;  ///< as stored after pinning
  std::optional<storage::AppEvent> event;
  std::filesystem::path cookbook;
  std::filesystem::path config_file;
  std::filesystem::path run_directory;
};

/// Pins a stored run to the installed runtime (run id, recipe version) and returns it as stored.
using PinRun = std::function<OptimizerRunRecord(const std::string& run_id, const std::string& recipe_version)>;

/// The pin through the service's optimizer manager.
PinRun manager_pin(const OptimizerService& service);

/// Prepares a run of one of the four GEPA recipes; `binding_status` becomes the status of its
/// "local_process" binding ("starting", "waiting_for_viewer"). A Banking77 run started at once
/// (`proposer_model` false) leaves "proposerModel" out of its summary.
PreparedRecipeRun materialize_prepared_run(const OptimizerService& service, OptimizerRecipeRunRequest request,
                                           const std::string& binding_status, const PinRun& pin,
                                           bool proposer_model = true);
PreparedRecipeRun materialize_craftax_prepared_run(const OptimizerService& service, OptimizerRecipeRunRequest request,
                                                   const std::string& binding_status, const PinRun& pin);

/// Throws "invalid optimizer run id" unless `run_id` is non-empty ASCII letters, digits, "-",
/// "." and "_", and not "." or "..".
void check_run_id(const std::string& run_id);

}  // namespace orvex::optimizers::recipes
