// The workers that run optimizer runs inside the application: started on task threads of their
// own, stopped together at the application's exit, and the runs an earlier process left
// unfinished settled at start-up.
#include <algorithm>

#include "core/error.h"
#include "core/report.h"
#include "core/worker_pool.h"
#include "optimizers/runs/child_output.h"
#include "optimizers/runs/control_state.h"
#include "optimizers/runs/controls.h"
#include "optimizers/runs/run_processes.h"
#include "optimizers/runs/following.h"
#include "optimizers/runs/service.h"
#include "optimizers/runs/store.h"

namespace orvex::optimizers {

namespace {

// The run's own folder, as its start recorded it.
std::optional<std::filesystem::path> run_directory(const OptimizerRunRecord& run) {
  if (!run.summary.is_object()) return std::nullopt;
  auto directory = run.summary.find("runDirectory");
  if (directory == run.summary.end() || !directory->is_string()) return std::nullopt;
  return std::filesystem::path(directory->get<std::string>());
}

std::optional<std::string> recipe_id(const OptimizerRunRecord& run) {
  if (!run.summary.is_object()) return std::nullopt;
  auto recipe = run.summary.find("recipeId");
  if (recipe == run.summary.end() || !recipe->is_string()) return std::nullopt;
  return recipe->get<std::string>();
}

}  // namespace

void OptimizerService::spawn_worker(const std::string& run_id, std::function<void(std::stop_token)> body) const {
  std::stop_token stop;
  {
    std::lock_guard lock(controls_->workers_mutex);
    if (controls_->stopping) throw Error("the application is stopping");
    ++controls_->live_workers[run_id];
    ++controls_->worker_count;
    stop = controls_->stop.get_token();
  }
  std::shared_ptr<ControlState> state = controls_;
  auto finished = [state, run_id] {
    std::lock_guard lock(state->workers_mutex);
    auto it = state->live_workers.find(run_id);
    if (it != state->live_workers.end() && --it->second <= 0) state->live_workers.erase(it);
    --state->worker_count;
    state->workers_done.notify_all();
  };
  try {
    process_pool().spawn_blocking([body = std::move(body), stop, finished, run_id] {
      try {
        body(stop);
      } catch (...) {
        report("optimizer worker of run " + run_id + " failed: " + to_error(std::current_exception()).chain());
      }
      finished();
    });
  } catch (...) {
    finished();
    throw;
  }
}

void OptimizerService::refuse_when_stopping() const {
  std::lock_guard lock(controls_->workers_mutex);
  if (controls_->stopping) throw Error("the application is stopping");
}

bool OptimizerService::has_live_worker(const std::string& run_id) const {
  std::lock_guard lock(controls_->workers_mutex);
  return controls_->live_workers.contains(run_id);
}

std::vector<std::string> OptimizerService::stop_workers(std::chrono::milliseconds limit) const {
  std::unique_lock lock(controls_->workers_mutex);
  controls_->stopping = true;
  controls_->stop.request_stop();
  controls_->workers_done.wait_for(lock, limit, [&] { return controls_->worker_count == 0; });
  std::vector<std::string> left;
  for (const auto& [run_id, count] : controls_->live_workers) left.push_back(run_id);
  return left;
}

void OptimizerService::end_interrupted(const std::string& run_id, const std::string& reason,
                                       const std::string& message) const {
  // Decided on the run as stored when the ending is written: another ending may have come first.
  append_ending(run_id, [&](const OptimizerRunRecord& run) -> std::vector<OptimizerEventEnvelope> {
    OptimizerEventEnvelope event =
        OptimizerEventEnvelope::make(run_id, run.cursor_seq + 1, run.algorithm_id, time::now_rfc3339());
    event.event_id = run_id + ":interrupted";
    event.event_type = "optimizer.run.interrupted";
    event.delta = nlohmann::json{{"status", "interrupted"}};
    event.error = nlohmann::json{{"message", message}, {"reason", reason}};
    event.raw = nlohmann::json{{"source", "application"}};
    return {std::move(event)};
  });
}

void OptimizerService::end_cancelled(const std::string& run_id, const std::string& source,
                                     const std::optional<nlohmann::json>& error) const {
  if (last_event_of_type(run_id, "optimizer.run.cancelled")) return;
  append_after_cursor(run_id, [&](const OptimizerRunRecord& run) -> std::vector<OptimizerEventEnvelope> {
    if (run.status != "cancelled" && is_finished_status(run.status)) return {};
    OptimizerEventEnvelope cancelled =
        OptimizerEventEnvelope::make(run_id, run.cursor_seq + 1, run.algorithm_id, time::now_rfc3339());
    cancelled.event_id = run_id + ":cancelled";
    cancelled.event_type = "optimizer.run.cancelled";
    cancelled.delta = nlohmann::json{{"status", "cancelled"}};
    cancelled.raw = nlohmann::json{{"source", source}};
    if (error) cancelled.error = *error;
    return {std::move(cancelled)};
  });
}

std::vector<std::string> OptimizerService::settle_unfinished_runs() const {
  // Every recipe run an earlier process wrote last: the unfinished ones, and those that ended,
  // which their family may find left unsettled.
  const std::vector<OptimizerRunRecord> runs = database().run([&](storage::Connection& conn) {
    storage::Statement stmt = conn.prepare(
        "SELECT payload_json FROM optimizer_runs WHERE updated_at < ?1 AND "
        "json_extract(payload_json, '$.summary.recipeId') IS NOT NULL ORDER BY created_at");
    stmt.bind_all(controls_->started_at);
    std::vector<OptimizerRunRecord> out;
    while (stmt.step()) {
      try {
        out.push_back(OptimizerRunRecord::deserialize(stmt.column_text(0)));
      } catch (const std::exception&) {
        // A run that does not read is left to the reads that report it.
      }
    }
    return out;
  });
  std::shared_ptr<const RecipeFamilies> table = families();
  // What the run's folder still holds, taken in as far as it can be.
  const auto take_in = [&](const RecipeFamily& family, const OptimizerRunRecord& run) {
    if (!family.take_in_unfinished) return;
    try {
      family.take_in_unfinished(*this, run);
    } catch (...) {
      report("take in what the folder of optimizer run " + run.id + " holds: " + to_error(std::current_exception()).chain());
    }
  };
  std::vector<std::string> settled;
  std::vector<std::string> cancels;
  for (const OptimizerRunRecord& run : runs) {
    if (cancel_pending(run)) cancels.push_back(run.id);
    const std::optional<std::string> recipe = recipe_id(run);
    if (!recipe || run.status == "waiting_for_viewer" || has_live_worker(run.id)) continue;
    auto family = std::find_if(table->begin(), table->end(),
                               [&](const RecipeFamily& f) { return f.starts && f.starts(*recipe); });
    if (family == table->end()) continue;
    const bool ended = is_finished_status(run.status);
    try {
      if (ended) {
        if (!family->left_unsettled || !family->left_unsettled(*this, run)) continue;
        end_run_processes(*this, run.id, run_directory(run));
        take_in(*family, run);
        if (run.status == "cancelled") end_cancelled(run.id, "application");
      } else if (family->resume) {
        family->resume(*this, run);
      } else {
        const LeftBehind left = end_run_processes(*this, run.id, run_directory(run));
        // What the run's processes wrote after its worker last read is taken in first: its
        // ending comes last.
        take_in(*family, run);
        // Records written while the data root lay elsewhere name processes that cannot be told
        // from someone else's: they were left alone, and the run says so.
        end_interrupted(run.id, "application_ended",
                        left.unchecked > 0
                            ? "The application ended while this run was running; its processes could not be checked: "
                              "the data root was moved."
                            : "The application ended while this run was running; its processes were stopped when it "
                              "started again.");
      }
      settled.push_back(run.id);
    } catch (...) {
      report("settle optimizer run " + run.id + " left by an earlier start: " +
             to_error(std::current_exception()).chain());
    }
  }
  // A hosted run that ended here while its service did not confirm the cancel is asked again,
  // once every other run is settled.
  for (const std::string& run_id : cancels) {
    try {
      send_pending_cancel(run_id);
    } catch (...) {
      report("send the pending cancel of optimizer run " + run_id + ": " + to_error(std::current_exception()).chain());
    }
  }
  forget_keys_of_settled_runs(*table);
  return settled;
}

void OptimizerService::forget_keys_of_settled_runs(const RecipeFamilies& families) const {
  // A run's keys are kept only while what its processes wrote may still be taken in: once it has
  // ended and its family finds nothing of it unsettled, they go, whatever left them behind.
  for (const std::string& run_id : kept_run_keys()) {
    if (has_live_worker(run_id) || has_local_recipe(run_id)) continue;
    std::optional<OptimizerRunRecord> run;
    try {
      run = get_run(run_id);
    } catch (const std::exception&) {
      continue;  // not this data root's run, or one that does not read: its keys stay
    }
    if (!is_finished_status(run->status)) continue;
    const std::optional<std::string> recipe = recipe_id(*run);
    auto family = std::find_if(families.begin(), families.end(),
                               [&](const RecipeFamily& f) { return recipe && f.starts && f.starts(*recipe); });
    if (family != families.end() && family->left_unsettled) {
      try {
        if (family->left_unsettled(*this, *run)) continue;
      } catch (const std::exception&) {
        continue;
      }
    }
    forget_run_keys(run_id);
  }
}

}  // namespace orvex::optimizers
