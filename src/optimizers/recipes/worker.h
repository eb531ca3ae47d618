// The GEPA recipe worker: one task per product-owned GEPA run that launches the
// runtime's `gepa run` for it, mirrors the events the runtime pages for the run into the
// optimizer service while the process lives, watches the run's cancel switch, reconciles
// proposer transcripts on every quiet tick, and when the process ends records the run's
// artifacts, candidates and transcripts and closes the run with exactly one terminal event. However
// the run ends (completed, failed, cancelled, interrupted), what the runtime wrote into the run's
// folder comes in before the ending, under the run's work lock, so the ending is its last event.
// The recipe's output goes to forgeway.stdout.log and forgeway.stderr.log with every key taken
// out.
//
// Also the one-page event poll of the runtime's optimizer-events route that the worker uses.
// The task owns its child process; the manager's table of recipe processes and the service's
// cancel switches are shared and guarded by their owners. Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "optimizers/cloud/service_retry.h"
#include "optimizers/runs/cancel_switch.h"
#include "optimizers/runs/service.h"

namespace orvex::optimizers::manager {
class OptimizerManager;
}

namespace orvex::optimizers::recipes {

/// How often the worker polls while nothing happens, and how long a live process may go without
/// the runtime having indexed its run.
struct WorkerTimings {
  std::chrono::milliseconds poll_interval{750};
  std::chrono::milliseconds index_deadline{90'000};
  /// How passing faults of the runtime's event route are tried again, and when they are given
  /// up (the recipe's processes then stopped and the run failed).
  cloud::RetryPolicy retry;
};
/// The timings of workers started from now on (process-wide).
void set_worker_timings(WorkerTimings timings);
WorkerTimings worker_timings();

/// One page (at most `limit`, held to 1..2000) of the runtime's events of the run after
/// `after_sequence`, checked to belong to the run and its "optimizer_run" slot. Throws "optimizer
/// sidecar is not running", the not-indexed error (typed OptimizerEventRunNotFound), the missing
/// route's install hint, any other answer outside 2xx (holding its cloud::ServiceRefusal) and the
/// transport and decoding failures.
nlohmann::json optimizer_events_after(manager::OptimizerManager& manager, const std::string& run_id,
                                      std::uint64_t after_sequence, std::uint64_t limit);

/// One poll: a page of 500 events appended to the run, `cursor` moved past it.
void ingest_available(OptimizerService& service, const std::string& run_id, manager::OptimizerManager& manager,
                      std::uint64_t& cursor);
/// Pages of 500 appended until the runtime has no more (or `deadline` passed); the events
/// taken in.
std::size_t drain_events(OptimizerService& service, const std::string& run_id, manager::OptimizerManager& manager,
                         std::uint64_t& cursor, std::chrono::steady_clock::time_point deadline);

/// Closes the run once: nothing when it is already failed, completed or cancelled; otherwise
/// "optimizer.run.failed" and the failure diagnostic with `message` in one append (failed), or
/// "optimizer.run.completed".
void append_terminal_event(OptimizerService& service, const std::string& run_id, const std::string& message,
                           bool failed);
/// The failed ending of the worker's task: under the run's work lock, the events of
/// `run_directory`/events.jsonl the run lacks, then append_terminal_event (failed).
void end_failed_run(OptimizerService& service, const std::string& run_id, const std::filesystem::path& run_directory,
                    const std::string& message);

/// Drives the run from launch to its end; returns when the run was completed or cancelled,
/// throws when it failed (the run is not necessarily closed then). After the process exits, its
/// process group is ended, then every page the runtime still has is taken in before the ending,
/// which comes last; the runtime's word that the run finished only reports; a cancel
/// takes in what the route gives within 2 s, then the folder. A passing fault of the event route
/// (runs/following.h) is polled again after a growing wait while the process goes on; a spell of
/// them past the bound stops the recipe's processes and fails the run. When `stop`
/// is requested (the application is stopping) it ends the recipe's process group at its next
/// wait, takes in what the runtime has (at most 2 s) and ends the run "interrupted".
void run_recipe_worker(OptimizerService service, const std::string& run_id, const std::filesystem::path& working_dir,
                       const std::filesystem::path& config_path, const std::filesystem::path& run_directory,
                       std::shared_ptr<manager::OptimizerManager> manager, CancelReceiver cancel,
                       std::stop_token stop = {});

/// Starts the worker as one of the service's workers (OptimizerService::spawn_worker, whose stop
/// the application's exit requests): the worker, then on failure end_failed_run with the whole
/// error, causes included, then the run's recipe process released and its switch
/// unregistered (also when the worker cannot start).
void spawn_recipe_worker(OptimizerService service, std::string run_id, std::filesystem::path working_dir,
                         std::filesystem::path config_path, std::filesystem::path run_directory,
                         std::shared_ptr<manager::OptimizerManager> manager, CancelReceiver cancel);

}  // namespace orvex::optimizers::recipes
