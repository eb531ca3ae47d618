// Run pins and GEPA recipe processes: the binding of a local optimizer run to the installed
// runtime version that executes it (run record, spools/{run id}/identity.json and one
// "optimizer.run.pinned" event), the launch of a run's recipe process, the active-run check that
// keeps a version in use from being removed, and the readiness gate of recipe starts.
//
// Free functions; the manager's tables they touch are guarded by the manager's own locks.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/process.h"
#include "optimizers/runs/models.h"

namespace orvex::optimizers {
class OptimizerService;
}

namespace orvex::optimizers::manager {

class OptimizerManager;

/// The binding of a run to the installed runtime; the spool path is empty until the spool opens.
struct OptimizerRunPin {
  std::string optimizer_run_id;
  std::string sidecar_version;
  std::string algorithm_version;
  std::string recipe_version;
  std::string sidecar_digest;
  std::string spool_path;
};

/// Pins the run to the selected version: identity.json in its spool, the record's summary,
/// algorithm version and one "optimizer_sidecar" binding, and the "optimizer.run.pinned" event
/// (stored once per run). Throws "Optimizer sidecar is not installed" or the store's errors.
std::pair<OptimizerRunRecord, OptimizerRunPin> pin_run(OptimizerManager& manager, OptimizerService& service,
                                                       const std::string& run_id, const std::string& recipe_version);
/// Writes spools/{run id}/identity.json under `home` and returns the pin with its spool path.
OptimizerRunPin open_spool(const std::filesystem::path& home, OptimizerRunPin pin);
/// The pin's five summary members, the algorithm version and the one "optimizer_sidecar" binding.
void merge_pin_into_run(OptimizerRunRecord& run, const OptimizerRunPin& pin);

/// The first of `runs` whose summary "sidecarVersion" is the text `version` and whose status is
/// "starting", "running", "queued" or "paused".
std::optional<std::string> active_run_for_version(const std::vector<OptimizerRunRecord>& runs,
                                                  const std::string& version);

/// Starts "gepa run --config {config}" of the installed `version` in `working_dir`, in a process
/// group of its own, with GEPA_HOME and OPENAI_API_KEY added to the filtered environment and the
/// two files as its output, marked for `mark_owner` (the run's processes' owner). Throws with the
/// context "launch Desktop-managed Banking77 GEPA recipe"; the files are closed in every case.
Child launch_gepa_recipe_process(const std::filesystem::path& home, const std::string& version,
                                 const std::filesystem::path& working_dir, const std::filesystem::path& config_path,
                                 UniqueFd std_out, UniqueFd std_err, const std::string& openai_key,
                                 const std::string& mark_owner);

/// Succeeds when the optimizer plugin is enabled and its runtime runs and is ready; otherwise
/// throws a PluginNotReady error naming the phase and the action that would help ("enable",
/// "install" or "start").
void require_plugin_ready(OptimizerManager& manager);

}  // namespace orvex::optimizers::manager
