// The worker of one hosted fine-tuning run: it submits the run's configuration document to the
// fine-tuning service, then mirrors the run into the local one in cycles (one events page, the
// service's status, a wait against the run's cancel switch) until the service reports a terminal
// status, the user cancels, or the exchange fails for good. A passing fault of the service
// (runs/following.h), whichever request meets it, is tried again after a growing wait while the
// run stays running; a spell of them past the bound is given up, with a cancel asked of the
// service first. A cancel ends at once a request the worker waits on, and is sent to the service
// (tried a few times) before the run ends "cancelled", saying when the service did not confirm. The worker runs as one of the optimizer
// service's workers; while it lives it alone reads the service for its run and ends it (a
// refresh shows what it stored). Each cycle reads on the store's cursor under the run's work
// lock, and a run a refresh's pass ended before this worker was followed again takes nothing
// more from it. Its status changes are one transaction each: the cancel and failure events carry
// the status they set, and the terminal update changes the run as stored at that moment.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "optimizers/cloud/service_retry.h"
#include "optimizers/cloud/sft_client.h"
#include "optimizers/runs/cancel_switch.h"
#include "optimizers/runs/following.h"
#include "optimizers/runs/service.h"

namespace orvex::optimizers::hosted_sft {

struct WorkerOptions {
  /// The pause between two cycles, cut short by the cancel switch.
  std::chrono::milliseconds wait{750};
  /// Called on the worker's thread after its switch is removed, as its last act.
  std::function<void()> on_exit;
  /// How the service's passing faults are tried again, and when they are given up.
  cloud::RetryPolicy retry;
  /// The time limit of each request in place of the client's own (none: the client's).
  std::optional<std::chrono::milliseconds> request_limit;
};

/// The service as the run's error names it while it does not answer.
inline constexpr const char* kServiceName = "hosted fine-tuning service";

/// Whether a service status ends the run: exactly "succeeded", "failed" or "cancelled".
bool is_terminal_service_status(std::string_view status);

/// The service's "status" of a run-status reply; "running" when absent or not a string.
std::string service_status(const nlohmann::json& reply);

/// The worker's body: submit, cycles, then the final drain (every page the service still has)
/// and terminal update, or the forwarded cancel. Throws the first failure; the closing steps are
/// spawn_hosted_worker's. Without `config_toml` it follows a run the service has already (no
/// submission; polling goes on after the stored events). When `stop` is requested (the
/// application is stopping) it returns at its next cycle and leaves the run running, to be
/// followed again at the next start.
void run_hosted_worker(OptimizerService& service, const cloud::SftOptimizerClient& client, const std::string& run_id,
                       const std::optional<std::string>& config_toml, const CancelReceiver& cancel,
                       const WorkerOptions& options, std::stop_token stop = {});

/// Appends the run's event `event_type` ("{run}:hosted:{type}", level "info", delta {"status"},
/// the error `error` when one is given), numbered after the run's cursor; its append sets the
/// run's status in the same transaction.
void append_status(OptimizerService& service, const std::string& run_id, const std::string& event_type,
                   const std::string& status, const std::optional<nlohmann::json>& error = std::nullopt);

/// Asks the service to cancel the run, tried as `policy` says, each try within its cancel limit.
cloud::CancelOutcome cancel_at_service(const cloud::SftOptimizerClient& client, const std::string& run_id,
                                       const cloud::RetryPolicy& policy);

/// Gives the run up (the caller holds its work lock): the cancel asked of the service; confirmed,
/// what the service still has is taken in and the run ends "failed" saying so; unconfirmed, the
/// run stays unfinished, marked given up, for the next reader.
void give_up(OptimizerService& service, const cloud::SftOptimizerClient& client, const std::string& run_id,
             ServiceFollower& follower);

/// A run still "queued" becomes "running" once the service reports another status that names no
/// ending (before its first event, say), so the page shows that the service took it. Later
/// statuses come from the run's events.
void show_service_status(OptimizerService& service, const std::string& run_id, const std::string& status);

/// The service's terminal status ("succeeded", "failed" or "cancelled") as the run's ending
/// event ("optimizer.run.completed" for "succeeded", else "optimizer.run.{status}"), which sets
/// its status and finish time; a failed or cancelled one carries the error {"message": the
/// service's error} when one is given, else {"message": status} when the run has none. A run that
/// already ended is left as it is.
void persist_remote_terminal(OptimizerService& service, const std::string& run_id, const std::string& status,
                             const std::optional<std::string>& error);

/// Appends "optimizer.run.failed" ("{run}:hosted:optimizer.run.failed", level "error", error
/// {"message": `error`}, or the error given whole), which sets the run "failed" in the same
/// transaction.
void append_failure(OptimizerService& service, const std::string& run_id, const std::string& error);
void append_failure(OptimizerService& service, const std::string& run_id, const nlohmann::json& error);

/// Starts the worker of the run whose switch the caller registered (its receiving side is
/// `receiver`) as one of the service's workers (OptimizerService::spawn_worker). A failure is
/// printed to standard error ("hosted SFT worker {id} failed: {chain}") and recorded with
/// append_failure, unless the run has ended; the switch is removed in every case (also when the
/// worker cannot start, which is thrown).
void spawn_hosted_worker(const OptimizerService& service, cloud::SftOptimizerClient client, std::string run_id,
                         std::optional<std::string> config_toml, CancelReceiver receiver, WorkerOptions options = {});

/// Follows an unfinished run again after a restart: its switch and a worker without submission.
void resume_hosted_worker(const OptimizerService& service, const OptimizerRunRecord& run);

}  // namespace orvex::optimizers::hosted_sft
