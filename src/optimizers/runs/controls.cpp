// Pause, resume and cancel of a run, the workers' cancel switches and the stop of a run that
// broke its paid-compute cap.
#include "optimizers/runs/controls.h"

#include <map>

#include "core/error.h"
#include "core/json_members.h"
#include "core/time.h"
#include "diagnostics/service.h"
#include "optimizers/cloud/cloud_client.h"
#include "optimizers/cloud/hosted_client.h"
#include "optimizers/cloud/service_retry.h"
#include "optimizers/cloud/sft_client.h"
#include "optimizers/runs/cloud_mirror.h"
#include "optimizers/runs/control_state.h"
#include "optimizers/runs/following.h"
#include "optimizers/runs/service.h"
#include "optimizers/runs/store.h"
#include "storage/sqlite.h"

namespace orvex::optimizers {

using nlohmann::json;

bool is_finished_status(std::string_view status) {
  return status == "failed" || status == "completed" || status == "cancelled" || status == "interrupted";
}

void validate_control(const OptimizerRunRecord& run, std::string_view action) {
  const std::string name(action);
  if ((action == "pause" && !run.capabilities.pause) || (action == "cancel" && !run.capabilities.cancel) ||
      (action == "resume" && !run.capabilities.resume)) {
    throw Error(name + " is not available for this run");
  }
  if (is_finished_status(run.status)) throw Error(name + " is not available for a " + run.status + " run");
  if (action == "pause" && run.status != "running") {
    throw Error("pause requires a running optimizer; current status is " + run.status);
  }
  if (action == "resume" && run.status != "paused") {
    throw Error("resume requires a paused optimizer; current status is " + run.status);
  }
}

RunOutcome OptimizerService::command(const std::string& run_id, const std::string& action,
                                     const std::string& status) const {
  return database().run_transaction([&](storage::Connection& conn) {
    RunOutcome outcome{load_run(conn, run_id), std::nullopt};
    OptimizerRunRecord& run = outcome.run;
    validate_control(run, action);
    run.status = status;
    if (action == "resume" && !run.started_at) run.started_at = time::now_rfc3339();
    if (action == "cancel") run.finished_at = time::now_rfc3339();
    upsert_run(conn, run);
    storage::EventAppend event;
    event.kind = "optimizer.run." + action;
    event.source = storage::EventSource::System;
    event.session_id = run.session_ref;
    event.payload = {{"optimizerRunId", run.id}, {"status", status}};
    outcome.event = storage::append_event(conn, event, session_placeholder());
    return outcome;
  });
}

const RecipeFamily* OptimizerService::pausing_family(const RecipeFamilies& families,
                                                     const std::string& algorithm_id) const {
  for (const RecipeFamily& family : families) {
    if (family.paused_algorithm && *family.paused_algorithm == algorithm_id && family.set_paused) return &family;
  }
  return nullptr;
}

RunOutcome OptimizerService::pause_or_resume(const std::string& run_id, bool pause) const {
  const std::string action = pause ? "pause" : "resume";
  const std::string status = pause ? "paused" : "running";
  // One control of a run at a time, so the marker written for it matches the status it sets.
  std::shared_ptr<std::mutex> lock = controls_->controls.lock_for(run_id);
  std::lock_guard hold(*lock);
  const OptimizerRunRecord run = get_run(run_id);
  validate_control(run, action);
  std::shared_ptr<const RecipeFamilies> families = this->families();
  const RecipeFamily* marker = pausing_family(*families, run.algorithm_id);
  // "paused" must mean the work stopped. Only a family that pauses its runs through a marker can
  // make it so; a run a worker here drives without one, or one a cloud or hosted service runs
  // (which hear of no pause), would go on spending under that label. Resuming is always true.
  if (pause && !marker && (run.source == "cloud" || run.source == "hosted" || has_local_recipe(run_id))) {
    throw Error("pause is not available for this run");
  }
  if (!marker) return command(run_id, action, status);
  if (!pause) {
    // The status first, then the marker: once the marker is gone the work may run to its end at
    // once, and a status change after that would refuse a resume that had taken effect.
    RunOutcome outcome = command(run_id, action, status);
    try {
      marker->set_paused(run_id, false);
    } catch (...) {
      try {
        command(run_id, "pause", "paused");  // still held: say so
      } catch (...) {
        // The marker's failure is the one reported.
      }
      throw;
    }
    return outcome;
  }
  // The marker first, then the status: "paused" is said only once the work holds.
  marker->set_paused(run_id, true);
  try {
    return command(run_id, action, status);
  } catch (...) {
    try {
      marker->set_paused(run_id, false);
    } catch (...) {
      // The status change's failure is the one reported.
    }
    throw;
  }
}

RunOutcome OptimizerService::pause(const std::string& run_id) const { return pause_or_resume(run_id, true); }

RunOutcome OptimizerService::resume(const std::string& run_id) const { return pause_or_resume(run_id, false); }

void OptimizerService::register_local_recipe(const std::string& run_id, CancelSender sender) const {
  CancelSender dropped;
  std::lock_guard lock(controls_->recipes_mutex);
  CancelSender& slot = controls_->local_recipes[run_id];
  dropped = std::move(slot);
  slot = std::move(sender);
}

bool OptimizerService::claim_local_recipe(const std::string& run_id, CancelSender sender) const {
  std::lock_guard lock(controls_->recipes_mutex);
  return controls_->local_recipes.try_emplace(run_id, std::move(sender)).second;
}

bool OptimizerService::has_local_recipe(const std::string& run_id) const {
  std::lock_guard lock(controls_->recipes_mutex);
  return controls_->local_recipes.contains(run_id);
}

void OptimizerService::unregister_local_recipe(const std::string& run_id) const {
  CancelSender dropped;
  std::lock_guard lock(controls_->recipes_mutex);
  auto found = controls_->local_recipes.find(run_id);
  if (found == controls_->local_recipes.end()) return;
  dropped = std::move(found->second);
  controls_->local_recipes.erase(found);
}

namespace {

bool is_hosted_sft(const OptimizerRunRecord& run) { return run.source == "hosted" && run.algorithm_id == "sft"; }

// A cancel asked of the service that runs the run: a passing fault is tried again a few times,
// each try within the cancel's own limit.
template <class Client>
cloud::CancelOutcome cancel_at(const Client& client, const std::function<void(const Client&)>& send) {
  const cloud::RetryPolicy policy;
  const Client limited = client.with_settings({{}, policy.cancel_limit});
  return cloud::send_cancel([&] { send(limited); }, policy);
}

// The cancel of a hosted run without a worker here, at its service (a few tries).
cloud::CancelOutcome ask_hosted_cancel(const OptimizerRunRecord& run) {
  if (is_hosted_sft(run)) {
    return cancel_at<cloud::SftOptimizerClient>(cloud::SftOptimizerClient::from_env(),
                                                [&](const cloud::SftOptimizerClient& c) { c.cancel(run.id); });
  }
  return cancel_at<cloud::HostedOptimizerClient>(cloud::HostedOptimizerClient::from_env(),
                                                 [&](const cloud::HostedOptimizerClient& c) { c.cancel(run.id); });
}

// The same, a cancel the service did not take thrown.
void cancel_hosted(const OptimizerRunRecord& run) {
  const cloud::CancelOutcome outcome = ask_hosted_cancel(run);
  if (!outcome.confirmed) std::rethrow_exception(outcome.error);
}

// What the hosted service says when the run no longer runs there: it ended (its status), or the
// service does not know it (404); none when it runs on, or the service cannot tell now.
std::optional<std::string> ended_at_service(const OptimizerRunRecord& run) {
  try {
    const json reply = is_hosted_sft(run) ? cloud::SftOptimizerClient::from_env().get_run(run.id)
                                          : cloud::HostedOptimizerClient::from_env().get_run(run.id);
    const json* status = reply.is_object() ? orvex::json::member(reply, "status") : nullptr;
    if (status && status->is_string() &&
        (*status == "succeeded" || *status == "failed" || *status == "cancelled")) {
      return "the run had ended there (" + status->get<std::string>() + ")";
    }
  } catch (...) {
    const Error error = to_error(std::current_exception());
    const cloud::ServiceRefusal* refusal = error.find<cloud::ServiceRefusal>();
    if (refusal && refusal->status == 404) return std::string("it does not know the run");
    // Otherwise still unknown: the cancel stays pending.
  }
  return std::nullopt;
}
bool is_hosted_exploration(const OptimizerRunRecord& run) {
  return run.source == "hosted" && run.algorithm_id == "ro-ro";
}

}  // namespace

RunOutcome OptimizerService::cancel(const std::string& run_id) const {
  {
    std::unique_lock lock(controls_->recipes_mutex);
    auto found = controls_->local_recipes.find(run_id);
    if (found != controls_->local_recipes.end()) {
      // The switch goes before anything is read or written: the worker ends the run's processes
      // whatever the store can do (a full disk can refuse even a read).
      const bool repeated = found->second.sent();
      if (!found->second.send(true)) throw Error("local optimizer recipe is no longer running");
      const CancelSender::Watch worker = found->second.watch();
      // Still holding the map, so the worker cannot remove its switch before the run is written.
      try {
        return command(run_id, "cancel", "cancelled");
      } catch (const Error& failure) {
        const bool refused = !error_is<storage::SqliteError>(failure);
        // Refused by the rule: a cancel already made, or a run that ended meanwhile, says so;
        // but when the worker heard this switch first and ended the run "cancelled" itself,
        // that is the cancel asked for.
        if (refused && repeated) throw;
        bool worker_gone = false;
        if (!refused) {
          // The store cannot take the cancel now: the worker, which gives back the room its
          // run's output took when the disk is full, records the cancel as the run's ending.
          lock.unlock();
          worker_gone = worker.wait_receiver_gone(kCancelRecordWait);
        }
        std::optional<OptimizerRunRecord> now;
        try {
          now = get_run(run_id);
        } catch (const Error&) {
        }
        if (now && now->status == "cancelled") return RunOutcome{std::move(*now), std::nullopt};
        if (refused) throw;
        throw Error(worker_gone ? "the run's processes were stopped, but its cancel could not be stored"
                                : "the run's processes are being stopped, but its cancel could not be stored")
            .caused_by(failure);
      }
    }
  }
  std::optional<OptimizerRunRecord> run;
  try {
    run = get_run(run_id);
  } catch (const std::exception&) {
    // The status change below reports the run's absence.
  }
  if (run && run->source == "cloud") {
    try {
      cancel_at<cloud::CloudOptimizerClient>(cloud_client(),
                                             [&](const cloud::CloudOptimizerClient& c) { c.cancel_run(run_id); });
    } catch (const std::exception&) {
      // Best effort: the cloud's own view of the run, mirrored next, decides its status.
    }
    OptimizerReconcileRequest request;
    request.optimizer_run_id = run_id;
    request.open_visual = false;
    RunOutcome mirrored = reconcile_cloud(request);
    // A run the service no longer knows has nobody else to end it.
    if (is_lost_cloud_run(mirrored.run) && !is_finished_status(mirrored.run.status)) {
      return command(run_id, "cancel", "cancelled");
    }
    return mirrored;
  }
  if (run && (is_hosted_sft(*run) || is_hosted_exploration(*run))) {
    validate_control(*run, "cancel");
    // Given up while its service stayed away: the run ends here at once, and the service is
    // asked at the next refresh or start. Otherwise the service is asked first.
    const bool untold = given_up(*run);
    std::optional<cloud::CancelOutcome> asked;
    if (!untold) asked = ask_hosted_cancel(*run);
    RunOutcome outcome = command(run_id, "cancel", "cancelled");
    std::optional<json> error;
    if (untold) {
      const json* since = orvex::json::member(*run->error, "sinceText");
      error = pending_cancel_error(
          "Cancelled here; the service was not told, as it has not answered" +
              (since && since->is_string() ? " since " + since->get<std::string>() : std::string()) +
              ". A refresh or the next start asks it to cancel the run.",
          std::nullopt);
    } else {
      error = asked_cancel_error(std::nullopt, *asked);
    }
    end_cancelled(run_id, "application", error);
    outcome.run = get_run(run_id);
    return outcome;
  }
  return command(run_id, "cancel", "cancelled");
}

void OptimizerService::send_pending_cancel(const std::string& run_id) const {
  const OptimizerRunRecord run = get_run(run_id);
  if (!cancel_pending(run) || worker_owns_run(run_id) || !(is_hosted_sft(run) || is_hosted_exploration(run))) return;
  // One reader of the run at a time: a refresh beside another asks the service once.
  std::shared_ptr<std::mutex> work = run_work_lock(run_id);
  std::lock_guard hold(*work);
  if (!cancel_pending(get_run(run_id))) return;
  const cloud::CancelOutcome outcome = ask_hosted_cancel(run);
  tell_cancel_outcome(*this, run_id, outcome, outcome.confirmed ? std::nullopt : ended_at_service(run));
}

void OptimizerService::stop_for_cap(const OptimizerRunRecord& run, const std::string& reason) const {
  std::string stopped = "none";
  {
    std::lock_guard lock(controls_->recipes_mutex);
    auto found = controls_->local_recipes.find(run.id);
    if (found != controls_->local_recipes.end()) stopped = found->second.send(true) ? "worker" : "worker gone";
  }
  std::optional<std::string> failure;
  if (stopped == "none") {
    try {
      if (run.source == "cloud") {
        cloud::CancelOutcome outcome = cancel_at<cloud::CloudOptimizerClient>(
            cloud_client(), [&](const cloud::CloudOptimizerClient& c) { c.cancel_run(run.id); });
        if (!outcome.confirmed) std::rethrow_exception(outcome.error);
        stopped = "cloud";
      } else if (is_hosted_sft(run) || is_hosted_exploration(run)) {
        cancel_hosted(run);
        stopped = "hosted";
      }
    } catch (const std::exception& error) {
      failure = error.what();
    }
  }
  std::shared_ptr<diagnostics::DiagnosticsService> service = diagnostics();
  if (!service) return;
  auto input = diagnostics::DiagnosticInput::make(
      diagnostics::Severity::error, "optimizers", "optimizer.paid_compute.cap_exceeded", "paid_compute_cap_exceeded",
      "paid-compute cap exceeded: " + reason + "; optimizer run " + run.id + " was cancelled");
  input.details = {{"optimizerRunId", run.id}, {"violationReason", reason}, {"stopped", stopped}};
  if (failure) input.details["cancelFailure"] = *failure;
  service->emit(std::move(input));
}

}  // namespace orvex::optimizers
