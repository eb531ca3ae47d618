// The worker of a local fine-tuning smoke run: it supervises the Craftax service (reused or
// owned), the bridge script and its output, and ends the run.
#pragma once

#include <chrono>
#include <filesystem>
#include <stop_token>
#include <string>

#include "optimizers/runs/cancel_switch.h"
#include "optimizers/sft_recipes/catalog.h"

namespace orvex::optimizers {
class OptimizerService;
}  // namespace orvex::optimizers

namespace orvex::optimizers::sft_recipes {

/// The worker's periods; the defaults are the application's.
struct WorkerTimings {
  /// Between two reads of the script's output.
  std::chrono::milliseconds tick{750};
  /// The owned Craftax service's readiness wait: attempts and the pause after a failed one.
  int ready_attempts = 60;
  std::chrono::milliseconds ready_pause{250};
};

struct WorkerInputs {
  std::string run_id;
  Prerequisites paths;
  std::string groq_key;
  std::string tinker_key;
  std::filesystem::path run_folder;
};

/// Supervises the run to its end: the Craftax service (reused or owned), the bridge script, its
/// output every tick, then the exit's artifacts and ending or the cancel. Throws the failure that
/// ends the run "failed"; the processes it still holds are killed on the way out. The
/// application's stop kills them at the next wait and ends the run "interrupted".
void run_worker(OptimizerService& service, const WorkerInputs& inputs, const CancelReceiver& cancel,
                const WorkerTimings& timings, std::stop_token stop = {});

}  // namespace orvex::optimizers::sft_recipes
