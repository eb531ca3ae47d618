// The worker of one hosted VASK run: it submits the run to the hosted exploration service, then
// mirrors it into the local run by polling (events page, run status, state batch, a wait against
// the run's cancel switch) until the service reports the run finished, the user cancels it, or
// anything in the exchange fails; each way ends with one terminal event. The worker runs as one
// of the optimizer service's workers and is the only appender of its run while it lives, apart
// from a reconciliation pass, which takes the same per-run lock (run_lock) for its appends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "optimizers/cloud/hosted_client.h"
#include "optimizers/runs/cancel_switch.h"
#include "optimizers/runs/service.h"

namespace orvex::optimizers::hosted_vask {

struct WorkerOptions {
  /// The pause between two poll cycles.
  std::chrono::milliseconds wait{600};
  /// Called on the worker's thread after its switch is removed, as its last act.
  std::function<void()> on_exit;
  /// Called on the worker's thread in every cycle, under the run's lock, after the events page
  /// was fetched and before it is appended: where a test meets the worker to show what the lock
  /// keeps apart.
  std::function<void(const std::string& run_id)> in_cycle;
};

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

/// A lock that any thread may release (the start takes it, the worker's thread lets it go after
/// the submission) and that tells how many threads wait for it (for tests that must know a
/// reconciliation pass is held back). Meets BasicLockable.
class RunLock {
 public:
  void lock() {
    std::unique_lock guard(mutex_);
    ++waiting_;
    free_.wait(guard, [this] { return !held_; });
    --waiting_;
    held_ = true;
  }
  void unlock() {
    {
      std::lock_guard guard(mutex_);
      held_ = false;
    }
    free_.notify_one();
  }
  int waiting() const {
    std::lock_guard guard(mutex_);
    return waiting_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable free_;
  bool held_ = false;
  int waiting_ = 0;
};

/// The lock under which a worker's cycle and a reconciliation pass of the same run append, so
/// that the two never interleave. One per run id while anyone holds it.
std::shared_ptr<RunLock> run_lock(const std::string& run_id);

/// The worker's body: submit, poll cycles, then the final drain (every page the service still
/// has) or the cancel. Returns after the terminal event; throws the first failure (its closing
/// steps are spawn_worker's). `in_cycle`: WorkerOptions::in_cycle. The submission is made under
/// the run's lock, `submitting` when it holds it already, so that no reconciliation pass asks
/// the service about a run it does not know yet. A null `config` follows a run the service has
/// already (no submission; polling goes on after the stored events). When `stop` is requested
/// (the application is stopping) it returns at its next cycle and leaves the run running, to be
/// followed again at the next start.
void run_worker(OptimizerService& service, const cloud::HostedOptimizerClient& client, const std::string& run_id,
                const nlohmann::json& config, const CancelReceiver& cancel, std::chrono::milliseconds wait,
                const std::function<void(const std::string&)>& in_cycle = {},
                std::unique_lock<RunLock> submitting = {}, std::stop_token stop = {});

/// Starts the worker as one of the service's workers (OptimizerService::spawn_worker), the
/// run's lock taken on the caller's thread and held until the submission is made. A failure is
/// printed to standard error ("hosted VASK worker {id} failed: {chain}") and ends the run
/// "failed" with its outermost message; the run's switch is removed in every case (also when
/// the worker cannot start, which is thrown).
void spawn_worker(OptimizerService service, cloud::HostedOptimizerClient client, std::string run_id,
                  nlohmann::json config, CancelReceiver cancel, WorkerOptions options = {});

/// Follows an unfinished run again after a restart: its switch and a worker without submission.
void resume_worker(const OptimizerService& service, const OptimizerRunRecord& run);

}  // namespace orvex::optimizers::hosted_vask
