// The worker of one hosted VASK run: it submits the run to the hosted exploration service, then
// mirrors it into the local run by polling (events page, run status, state batch, a wait against
// the run's cancel switch) until the service reports the run finished, the user cancels it, or
// the exchange fails for good; each way ends with one terminal event. A passing fault of the
// service (runs/following.h) is tried again after a growing wait while the run stays running; a
// spell of them past the bound is given up, with a cancel asked of the service first. A cancel
// ends at once a request the worker waits on, and is sent to the service (tried a few times)
// before the run ends "cancelled", saying when the service did not confirm it. While it lives the
// worker owns the run: it alone reads the service for it and writes its ending (a refresh shows
// what it stored). Its reads and appends of a cycle hold the run's work lock and read the run's
// source on the store's cursor, so a refresh that began before the worker (at start-up) and the
// worker never read the service on two cursors, and a run so ended takes nothing more from it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "optimizers/cloud/hosted_client.h"
#include "optimizers/cloud/service_retry.h"
#include "optimizers/runs/cancel_switch.h"
#include "optimizers/runs/following.h"
#include "optimizers/runs/service.h"

namespace orvex::optimizers::hosted_vask {

struct WorkerOptions {
  /// The pause between two poll cycles.
  std::chrono::milliseconds wait{600};
  /// Called on the worker's thread after its switch is removed, as its last act.
  std::function<void()> on_exit;
  /// Called on the worker's thread after each poll cycle, its appends made and the run's work
  /// lock let go, before the wait: where a test meets the worker between two of its cycles.
  std::function<void(const std::string& run_id)> between_cycles;
  /// How the service's passing faults are tried again, and when they are given up.
  cloud::RetryPolicy retry;
  /// The time limit of each request in place of the client's own (none: the client's).
  std::optional<std::chrono::milliseconds> request_limit;
};

/// The service as the run's error names it while it does not answer.
inline constexpr const char* kServiceName = "hosted exploration service";

/// The hosted service's view of a run: "status" (text, else "running") and "error" (text only).
struct ServiceRun {
  std::string status = "running";
  std::optional<std::string> error;

  bool finished() const { return status == "succeeded" || status == "failed" || status == "cancelled"; }
  /// The local terminal status of a finished service run.
  std::string terminal_status() const { return status == "succeeded" ? "completed" : status; }
};
ServiceRun read_service_run(const cloud::HostedOptimizerClient& client, const std::string& run_id);

/// The run's state batch of the six slices; nothing when the request fails (a state batch is a
/// view of the run, not part of its log).
std::optional<nlohmann::json> fetch_state_batch(const cloud::HostedOptimizerClient& client, const std::string& run_id);

/// Takes in every events page the service has after the run's stored ones, until a page comes
/// back empty, through `store` (the run's work lock held by the caller). Returns how many events
/// came.
std::size_t drain_event_pages(EventAppender& store, const OptimizerService& service,
                              const cloud::HostedOptimizerClient& client, const std::string& run_id);

/// The worker's body: submit, poll cycles, then the final drain (every page the service still
/// has) or the cancel. Returns after the terminal event; throws the first failure (its closing
/// steps are spawn_worker's). A null `config` follows a run the service has already (no
/// submission; polling goes on after the stored events). A run that holds its ending when a cycle
/// begins is left as it is. When `stop` is requested (the application is stopping) it returns at
/// its next cycle and leaves the run running, to be followed again at the next start.
void run_worker(OptimizerService& service, const cloud::HostedOptimizerClient& client, const std::string& run_id,
                const nlohmann::json& config, const CancelReceiver& cancel, const WorkerOptions& options,
                std::stop_token stop = {});

/// Asks the service to cancel the run, tried as `policy` says, each try within its cancel limit.
cloud::CancelOutcome cancel_at_service(const cloud::HostedOptimizerClient& client, const std::string& run_id,
                                       const cloud::RetryPolicy& policy);

/// Gives the run up (the caller holds its work lock): the cancel asked of the service; confirmed,
/// what the service still has is taken in and the run ends "failed" saying so; unconfirmed, the
/// run stays unfinished, marked given up, for the next reader.
void give_up(OptimizerService& service, const cloud::HostedOptimizerClient& client, const std::string& run_id,
             ServiceFollower& follower);

/// Starts the worker as one of the service's workers (OptimizerService::spawn_worker); the run's
/// switch must be registered already (it marks the run as the worker's from then on). A failure
/// is printed to standard error ("hosted VASK worker {id} failed: {chain}") and ends the run
/// "failed" with it, unless the run has ended; the run's switch is removed in every case (also
/// when the worker cannot start, which is thrown).
void spawn_worker(OptimizerService service, cloud::HostedOptimizerClient client, std::string run_id,
                  nlohmann::json config, CancelReceiver cancel, WorkerOptions options = {});

/// Follows an unfinished run again after a restart: its switch and a worker without submission.
void resume_worker(const OptimizerService& service, const OptimizerRunRecord& run);

}  // namespace orvex::optimizers::hosted_vask
