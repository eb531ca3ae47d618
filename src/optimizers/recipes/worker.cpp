#include "optimizers/recipes/worker.h"

#include <fcntl.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <mutex>

#include "core/error.h"
#include "core/files.h"
#include "core/http_client.h"
#include "core/json.h"
#include "core/process.h"
#include "core/worker_pool.h"
#include "optimizers/manager/manager.h"
#include "optimizers/manager/runtime.h"
#include "optimizers/recipes/catalog.h"
#include "optimizers/recipes/events.h"
#include "optimizers/recipes/recovery.h"
#include "optimizers/recipes/transcripts.h"
#include "optimizers/runs/child_output.h"
#include "optimizers/cloud/service_request.h"
#include "optimizers/runs/controls.h"
#include "optimizers/runs/following.h"
#include "optimizers/runs/ingest.h"
#include "optimizers/runs/run_processes.h"

namespace orvex::optimizers::recipes {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::mutex timings_mutex;
WorkerTimings current_timings;

// Seconds in shortest form: "90", "0.2".
std::string seconds_text(std::chrono::milliseconds duration) {
  const long long ms = duration.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000);
  std::string text = std::to_string(ms / 1000) + "." + std::to_string(1000 + ms % 1000).substr(1);
  while (text.back() == '0') text.pop_back();
  return text;
}

// Ends the run's process group through the manager, and whatever carries the run's mark
// wherever it went (a helper the runtime started in a session of its own), then the child itself
// if it still runs.
void stop_child(OptimizerService& service, manager::OptimizerManager& manager, const std::string& run_id, Child& child,
                bool strict) {
  manager.terminate_gepa_recipe(run_id);
  end_run_marked_processes(service, run_id);
  if (child.try_wait()) return;
  if (!strict) {
    try {
      child.kill();
      child.wait();
    } catch (const std::exception&) {
    }
    return;
  }
  with_context("cancel product-owned GEPA process", [&] {
    child.kill();
    child.wait();
  });
}

// What the run's folder holds and the store lacks (the runtime's events.jsonl), taken in before
// the run's ending, which is so its last event. A folder that cannot be read now is left to a
// refresh.
void take_in_run_folder(OptimizerService& service, const std::string& run_id, const fs::path& run_directory) {
  try {
    take_in_persisted(service, run_id, run_directory, EndedBy::worker);
  } catch (const std::exception&) {
    // The refresh's reconciliation reads it again.
  }
}

}  // namespace

void set_worker_timings(WorkerTimings timings) {
  std::lock_guard lock(timings_mutex);
  current_timings = timings;
}

WorkerTimings worker_timings() {
  std::lock_guard lock(timings_mutex);
  return current_timings;
}

json optimizer_events_after(manager::OptimizerManager& manager, const std::string& run_id,
                            std::uint64_t after_sequence, std::uint64_t limit) {
  validate_optimizer_run_id(run_id);
  std::optional<std::pair<std::string, std::string>> runtime = manager.runtime_coordinates();
  if (!runtime) throw Error("optimizer sidecar is not running");
  limit = std::clamp<std::uint64_t>(limit, 1, 2000);
  const std::string url = runtime->first + "/runs/" + run_id + "/optimizer-events?after_sequence=" +
                          std::to_string(after_sequence) + "&limit=" + std::to_string(limit);
  http::Response response = with_context("poll managed optimizer event endpoint", [&] {
    http::Request request = http::Request::get(url).timeout(std::chrono::seconds(30));
    request.sensitive_header("Authorization", "Bearer " + runtime->second);
    return http::Client().send(request);
  });
  json page = with_context("decode managed optimizer event page", [&] { return response.json(); });
  if (response.status == 404) {
    const json* code = nullptr;
    if (page.is_object()) {
      auto error = page.find("error");
      if (error != page.end() && error->is_object()) {
        auto found = error->find("code");
        if (found != error->end()) code = &*found;
      }
    }
    if (code != nullptr && *code == "route_not_found") {
      throw Error("optimizer runtime does not serve the optimizer-events route; install a sidecar version that implements it");
    }
    throw manager::optimizer_event_run_not_found(run_id);
  }
  if (!response.ok()) {
    std::string message =
        "optimizer event endpoint returned " + response.status_text() + ": " + orvex::json::dump_compact(page);
    // A page the runtime sent that is not JSON is malformed, whatever status the proxy gives it.
    if (page.is_object() && page.value("error", nlohmann::json()) == manager::kInvalidEventPage) throw Error(message);
    throw Error::typed(cloud::ServiceRefusal{response.status, response.body, response.header("Retry-After")},
                       std::move(message));
  }
  if (!page.is_object() || !page.contains("run_id") || page["run_id"] != run_id) {
    throw Error("optimizer event endpoint returned a cross-run page");
  }
  if (auto slot = page.find("slot"); slot != page.end() && slot->is_string()) {
    const std::string& name = slot->get_ref<const std::string&>();
    if (name == "live" || name == "jobs") throw Error("optimizer event page used forbidden slot `" + name + "`");
    if (name != "optimizer_run") throw Error("optimizer event page slot must be optimizer_run");
  }
  return page;
}

void ingest_available(OptimizerService& service, const std::string& run_id, manager::OptimizerManager& manager,
                      std::uint64_t& cursor) {
  json page = optimizer_events_after(manager, run_id, cursor, 500);
  // The runtime's word that the run finished only reports while the worker owns the run.
  WorkerOwnedAppender owned(service);
  ingest_event_page(owned, run_id, page, "gepa", cursor);
}

void end_failed_run(OptimizerService& service, const std::string& run_id, const fs::path& run_directory,
                    const std::string& message) {
  std::shared_ptr<std::mutex> work = service.run_work_lock(run_id);
  std::lock_guard hold(*work);
  take_in_run_folder(service, run_id, run_directory);
  append_terminal_event(service, run_id, message, true);
}

void append_terminal_event(OptimizerService& service, const std::string& run_id, const std::string& message,
                           bool failed) {
  if (failed) {
    append_failed_ending(service, run_id, message);
    return;
  }
  append_ending_event(service, run_id, "optimizer.run.completed", "completed");
}

std::size_t drain_events(OptimizerService& service, const std::string& run_id, manager::OptimizerManager& manager,
                         std::uint64_t& cursor, std::chrono::steady_clock::time_point deadline) {
  std::size_t total = 0;
  // The runtime's word that the run finished only reports while the worker owns the run.
  WorkerOwnedAppender owned(service);
  for (;;) {
    json page = optimizer_events_after(manager, run_id, cursor, 500);
    const std::size_t got = ingest_event_page(owned, run_id, page, "gepa", cursor);
    total += got;
    if (got == 0 || std::chrono::steady_clock::now() >= deadline) return total;
  }
}

void run_recipe_worker(OptimizerService service, const std::string& run_id, const fs::path& working_dir,
                       const fs::path& config_path, const fs::path& run_directory,
                       std::shared_ptr<manager::OptimizerManager> manager, CancelReceiver cancel,
                       std::stop_token stop) {
  if (!manager) throw Error("Optimizer sidecar is not installed");
  const WorkerTimings timings = worker_timings();
  append_status_event(service, run_id, "optimizer.run.started", "running");
  const std::string key = resolve_secret("OPENAI_API_KEY");
  // The recipe's output reaches its logs with every key taken out (the process holds the key it
  // spends); the logs are written until the process and whatever holds its streams are gone.
  RedactedLog out(run_directory / "forgeway.stdout.log", RedactedLog::Mode::truncate);
  RedactedLog err(run_directory / "forgeway.stderr.log", RedactedLog::Mode::truncate);
  Child child = manager->spawn_gepa_recipe(run_id, working_dir, config_path, out.take_child_end(),
                                           err.take_child_end(), key, run_process_owner(service, run_id));
  record_run_process(service, run_id, child);

  std::uint64_t cursor = 0;
  bool seen = false;
  const auto deadline = std::chrono::steady_clock::now() + timings.index_deadline;
  const std::string run_dir = run_directory.string();
  // Every ending takes in first what the runtime still has (its event route briefly, when
  // `drain` says so, then the run's folder), so the ending is the run's last event. The run's
  // work lock keeps a refresh's reconciliation out meanwhile.
  auto take_in_rest = [&](bool drain) {
    if (drain) {
      try {
        drain_events(service, run_id, *manager, cursor, std::chrono::steady_clock::now() + std::chrono::seconds(2));
      } catch (const std::exception&) {
        // The runtime may be going too; the run's folder has what it wrote.
      }
    }
    take_in_run_folder(service, run_id, run_directory);
  };
  // The application is stopping: the recipe's processes end with their group, what the runtime
  // already has is taken in (briefly: the exit waits), and the run ends "interrupted" by the
  // application, not failed.
  auto interrupted = [&] {
    stop_child(service, *manager, run_id, child, false);
    std::shared_ptr<std::mutex> work = service.run_work_lock(run_id);
    std::lock_guard hold(*work);
    take_in_rest(true);
    service.end_interrupted(run_id, "application_exit",
                            "The application was closed while this run was running; its processes were stopped.");
  };
  ServiceFollower follower(service, run_id, "optimizer runtime's event route", timings.retry);
  // A spell of passing faults past the bound ends the run's processes and fails it.
  const auto give_up = [&] {
    stop_child(service, *manager, run_id, child, false);
    throw Error(follower.silence_text() + "; the recipe's processes were stopped");
  };
  for (;;) {
    if (stop.stop_requested()) return interrupted();
    // The next poll waits longer while the route does not answer.
    std::chrono::milliseconds pause = timings.poll_interval;
    try {
      ingest_available(service, run_id, *manager, cursor);
      seen = true;
      follower.answered();
    } catch (const Error& error) {
      if (!error_is<manager::OptimizerEventRunNotFound>(error)) {
        const std::optional<std::chrono::milliseconds> wait = follower.failed(error);
        if (!wait && !follower.passing()) throw;
        if (!wait) give_up();
        pause = std::max(pause, wait.value_or(pause));
      } else if (!seen && std::chrono::steady_clock::now() >= deadline) {
        stop_child(service, *manager, run_id, child, false);
        const std::string seconds = seconds_text(timings.index_deadline);
        end_failed_run(service, run_id, run_directory,
                       "run_never_indexed: the optimizer service never reported run " + run_id + " after " + seconds +
                           "s of a live recipe process; the child was terminated before spending further");
        throw Error("run_never_indexed: optimizer run " + run_id + " was never visible to the polled service after " +
                    seconds +
                    "s; terminated the recipe process. The service and the recipe child are not sharing a run index "
                    "\u2014 verify the sidecar serves /runs/{id}/optimizer-events and that the child writes the "
                    "database the service was started with");
      }
    }

    // Wait for the process, the cancel switch, the application's stop or the tick, whichever
    // comes first.
    std::optional<ExitStatus> exited;
    bool cancelled = false;
    const auto tick = std::chrono::steady_clock::now() + pause;
    for (;;) {
      if (!cancel.closed() && cancel.cancelled()) {
        cancelled = true;
        break;
      }
      if (stop.stop_requested()) return interrupted();
      exited = with_context("wait for product-owned GEPA process", [&] {
        const auto slice = std::min(tick, std::chrono::steady_clock::now() + std::chrono::milliseconds(25));
        return child.wait_until(slice);
      });
      if (exited || std::chrono::steady_clock::now() >= tick) break;
    }
    if (cancelled) {
      stop_child(service, *manager, run_id, child, true);
      std::shared_ptr<std::mutex> work = service.run_work_lock(run_id);
      std::lock_guard hold(*work);
      take_in_rest(true);
      // The run ends as the user asked, not for its route: a mark of the route's silence goes.
      follower.answered();
      append_status_event(service, run_id, "optimizer.run.cancelled", "cancelled");
      return;
    }
    if (exited) {
      // The application ended the process as it stopped: not the recipe's failure.
      if (stop.stop_requested()) return interrupted();
      // What the process left in its group is ended first, as a cancel does: whatever a member
      // still writes, or writes as it is ended, is in the runtime and the folder before they are
      // read, so it comes before the run's ending, not after it.
      stop_child(service, *manager, run_id, child, false);
      // Every event the runtime still has comes in before the run's ending, which is last; the
      // route's passing faults are waited out, as while the process ran.
      for (;;) {
        try {
          drain_events(service, run_id, *manager, cursor, std::chrono::steady_clock::time_point::max());
          follower.answered();
          break;
        } catch (const Error& error) {
          const std::optional<std::chrono::milliseconds> wait = follower.failed(error);
          if (!wait && !follower.passing()) throw;
          if (!wait) give_up();
          if (wait_for_cancel(CancelReceiver(), wait.value_or(timings.poll_interval), stop) || stop.stop_requested()) {
            return interrupted();
          }
        }
      }
      if (!exited->success()) {
        throw Error("GEPA recipe exited with " + exited->to_string() + "; see " +
                    (run_directory / "forgeway.stderr.log").string());
      }
      std::shared_ptr<std::mutex> work = service.run_work_lock(run_id);
      std::lock_guard hold(*work);
      take_in_rest(false);
      append_recipe_artifacts(service, run_id, run_dir);
      append_recipe_candidates(service, run_id, run_dir);
      append_proposer_transcripts(service, run_id, run_dir);
      append_terminal_event(service, run_id, "recipe process completed", false);
      return;
    }
    try {
      append_proposer_transcripts(service, run_id, run_dir);
    } catch (const std::exception&) {
      std::fprintf(stderr, "transient proposer transcript reconciliation failure: %s\n",
                   to_error(std::current_exception()).chain().c_str());
    }
  }
}

void spawn_recipe_worker(OptimizerService service, std::string run_id, fs::path working_dir, fs::path config_path,
                         fs::path run_directory, std::shared_ptr<manager::OptimizerManager> manager,
                         CancelReceiver cancel) {
  auto state = std::make_shared<std::tuple<OptimizerService, std::string, fs::path, fs::path, fs::path,
                                           std::shared_ptr<manager::OptimizerManager>, CancelReceiver>>(
      std::move(service), std::move(run_id), std::move(working_dir), std::move(config_path), std::move(run_directory),
      std::move(manager), std::move(cancel));
  auto release = [state] {
    auto& [service, run_id, working_dir, config_path, run_directory, manager, cancel] = *state;
    if (manager) manager->release_gepa_recipe(run_id);
    service.unregister_local_recipe(run_id);
  };
  try {
    std::get<0>(*state).spawn_worker(std::get<1>(*state), [state, release](std::stop_token stop) {
      auto& [service, run_id, working_dir, config_path, run_directory, manager, cancel] = *state;
      try {
        run_recipe_worker(service, run_id, working_dir, config_path, run_directory, manager, std::move(cancel),
                          std::move(stop));
      } catch (...) {
        try {
          // The whole failure, causes included ("decode managed optimizer event page: ... invalid
          // JSON"), is the run's reason; what the run's folder holds comes in before it.
          end_failed_run(service, run_id, run_directory, to_error(std::current_exception()).chain());
        } catch (const std::exception&) {
          // The run stays as it is; a refresh reconciles it later.
        }
      }
      release();
    });
  } catch (...) {
    release();
    throw;
  }
}

}  // namespace orvex::optimizers::recipes
