#include "optimizers/hosted_sft/worker.h"

#include <cstdio>
#include <mutex>
#include <tuple>
#include <utility>

#include "core/error.h"
#include "core/time.h"
#include "optimizers/runs/controls.h"
#include "optimizers/runs/fold.h"
#include "optimizers/runs/following.h"
#include "optimizers/runs/ingest.h"

namespace orvex::optimizers::hosted_sft {

using nlohmann::json;

namespace {

constexpr std::uint64_t kPageLimit = 500;
constexpr std::uint64_t kFinalPageLimit = 2000;

OptimizerEventEnvelope worker_event(const std::string& run_id, std::uint64_t sequence, const std::string& type,
                                    const std::string& status) {
  OptimizerEventEnvelope event = OptimizerEventEnvelope::make(run_id, sequence, "sft", time::now_rfc3339());
  event.event_id = run_id + ":hosted:" + type;
  event.event_type = type;
  event.level = status == "failed" ? "error" : "info";
  event.delta = json{{"status", status}};
  event.raw = json{{"source", "hosted_sft"}};
  return event;
}

// Every page the service still has after the run's stored events.
void drain_pages(OptimizerService& service, const cloud::SftOptimizerClient& client, const std::string& run_id) {
  std::uint64_t cursor = service.source_cursor(run_id);
  while (ingest_event_page(service, run_id, client.optimizer_events_after(run_id, cursor, kFinalPageLimit), "sft",
                           cursor) > 0) {
  }
}

void work_and_close(OptimizerService& service, const cloud::SftOptimizerClient& client, const std::string& run_id,
                    const std::optional<std::string>& config_toml, const CancelReceiver& cancel,
                    const WorkerOptions& options, std::stop_token stop);

}  // namespace

bool is_terminal_service_status(std::string_view status) {
  return status == "succeeded" || status == "failed" || status == "cancelled";
}

std::string service_status(const json& reply) {
  if (reply.is_object()) {
    auto status = reply.find("status");
    if (status != reply.end() && status->is_string()) return status->get<std::string>();
  }
  return "running";
}

cloud::CancelOutcome cancel_at_service(const cloud::SftOptimizerClient& client, const std::string& run_id,
                                       const cloud::RetryPolicy& policy) {
  const cloud::SftOptimizerClient limited = client.with_settings({{}, policy.cancel_limit});
  return cloud::send_cancel([&] { limited.cancel(run_id); }, policy);
}

void give_up(OptimizerService& service, const cloud::SftOptimizerClient& client, const std::string& run_id,
             ServiceFollower& follower) {
  const cloud::CancelOutcome cancel = cancel_at_service(client, run_id, follower.policy());
  if (!cancel.confirmed) {
    // The run may go on at the service: it stays unfinished, to be read again.
    follower.mark_given_up(cancel);
    return;
  }
  if (service.holds_ending(run_id)) return;
  const std::string text = follower.given_up_text(service.get(run_id));
  try {
    // What the service wrote before the cancel comes in before the ending, as far as it answers.
    drain_pages(service, client, run_id);
  } catch (const std::exception&) {
    // A refresh of the ended run shows what came.
  }
  append_failure(service, run_id, text);
}

void run_hosted_worker(OptimizerService& service, const cloud::SftOptimizerClient& client, const std::string& run_id,
                       const std::optional<std::string>& config_toml, const CancelReceiver& cancel,
                       const WorkerOptions& options, std::stop_token stop) {
  ServiceFollower follower(service, run_id, kServiceName, options.retry);
  // A cancel, or the application's stop, ends at once a request the worker waits on.
  const RequestCut cut(cancel, stop);
  const cloud::SftOptimizerClient reads = client.with_settings({cut.token(), options.request_limit});
  // Given up by an earlier worker without the service's confirmation: the application's cancel
  // stands, once the service answers and has not ended the run itself.
  const bool was_given_up = given_up(service.get(run_id));

  const auto cancelled = [&] {
    {
      std::shared_ptr<std::mutex> work = service.run_work_lock(run_id);
      std::lock_guard hold(*work);
      // The user asked to stop: the run's ending comes with its cancelled row, whatever the
      // service answers, and holds the cancel as pending until the service confirms it.
      if (!service.holds_ending(run_id)) {
        append_status(service, run_id, "optimizer.run.cancelled", "cancelled", follower.cancel_asked_error());
      }
    }
    const cloud::CancelOutcome outcome = cancel_at_service(client, run_id, options.retry);
    if (outcome.confirmed) follower.answered();
    tell_cancel_outcome(service, run_id, outcome);
  };
  // A failure for good once the service holds the run: the run may go on there, so the service is
  // asked to cancel it, and the failed ending says whether it confirmed.
  const auto failed_for_good = [&](const std::exception_ptr& failure) {
    const std::string error = to_error(failure).chain();
    std::fprintf(stderr, "hosted SFT worker %s failed: %s\n", run_id.c_str(), error.c_str());
    const cloud::CancelOutcome outcome = cancel_at_service(client, run_id, options.retry);
    std::shared_ptr<std::mutex> work = service.run_work_lock(run_id);
    std::lock_guard hold(*work);
    if (!service.holds_ending(run_id)) append_failure(service, run_id, *asked_cancel_error(error, outcome));
  };
  const auto gave_up = [&] {
    std::shared_ptr<std::mutex> work = service.run_work_lock(run_id);
    std::lock_guard hold(*work);
    give_up(service, client, run_id, follower);
  };
  // Within a failed step's handler: whether to make the step again (else the worker is done).
  const auto try_again = [&] {
    return follower.try_again(std::current_exception(), cancel, stop, cancelled, gave_up);
  };

  while (config_toml) {
    try {
      // The idempotency key makes a submission sent again the same run.
      reads.post_json("/v1/runs", json{{"algorithm", "sft"}, {"config_toml", *config_toml}, {"idempotency_key", run_id}});
      follower.answered();
      break;
    } catch (...) {
      if (try_again()) continue;
      return;
    }
  }
  try {
    json reply;
    std::string reported;
    for (;;) {
      // The application is stopping: the run goes on at the service and is followed again at the
      // next start.
      if (stop.stop_requested()) return;
      try {
        std::shared_ptr<std::mutex> work = service.run_work_lock(run_id);
        std::lock_guard hold(*work);
        // Ended by a refresh's pass that began before this worker was followed again at start-up.
        if (service.holds_ending(run_id)) return;
        // The events are read after the run's stored ones: the store is the cursor's one owner, so
        // a cycle that failed halfway is simply made again.
        std::uint64_t cursor = service.source_cursor(run_id);
        ingest_event_page(service, run_id, reads.optimizer_events_after(run_id, cursor, kPageLimit), "sft", cursor);
        reply = reads.get_run(run_id);
        if (const std::string status = service_status(reply);
            status != reported && !is_terminal_service_status(status)) {
          reported = status;
          show_service_status(service, run_id, status);
        }
      } catch (...) {
        if (try_again()) continue;
        return;
      }
      if (was_given_up && !is_terminal_service_status(service_status(reply))) return gave_up();
      follower.answered();
      if (wait_for_cancel(cancel, options.wait, stop)) return cancelled();
      if (stop.stop_requested()) return;
      if (is_terminal_service_status(service_status(reply))) break;
    }
    std::optional<std::string> error;
    if (auto found = reply.find("error"); found != reply.end() && found->is_string()) error = found->get<std::string>();
    for (;;) {
      try {
        std::shared_ptr<std::mutex> work = service.run_work_lock(run_id);
        std::lock_guard hold(*work);
        if (service.holds_ending(run_id)) return;
        // Every page the service still has comes in before the terminal update.
        drain_pages(service, reads, run_id);
        // The service answered: the ending does not say otherwise.
        follower.answered();
        persist_remote_terminal(service, run_id, service_status(reply), error);
        return;
      } catch (...) {
        if (try_again()) continue;
        return;
      }
    }
  } catch (...) {
    failed_for_good(std::current_exception());
  }
}

void append_status(OptimizerService& service, const std::string& run_id, const std::string& event_type,
                   const std::string& status, const std::optional<json>& error) {
  const OptimizerRunRecord run = service.get(run_id);
  OptimizerEventEnvelope event = worker_event(run_id, run.cursor_seq + 1, event_type, status);
  if (error) event.error = *error;
  service.append_events(run_id, {std::move(event)});
}

void show_service_status(OptimizerService& service, const std::string& run_id, const std::string& status) {
  const OptimizerRunRecord run = service.get(run_id);
  // The service's word moves a queued run on, to "running" (the run's status keeps to the
  // application's own words); only the ending event ends it.
  if (run.status != "queued" || status == "queued" || names_an_ending(status)) return;
  service.update_run(run_id, [&](OptimizerRunRecord& stored) {
    if (stored.status == "queued") stored.status = "running";
  });
}

void persist_remote_terminal(OptimizerService& service, const std::string& run_id, const std::string& status,
                             const std::optional<std::string>& error) {
  const OptimizerRunRecord run = service.get(run_id);
  if (is_finished_status(run.status)) return;
  // The run ends by its ending event, which sets its finish time as every ending does.
  const std::string ending = status == "succeeded" ? "completed" : status;
  OptimizerEventEnvelope event = worker_event(run_id, run.cursor_seq + 1, "optimizer.run." + ending, ending);
  if (ending != "completed") {
    if (error && !error->empty()) {
      event.error = json{{"message", *error}};
    } else if (!run.error) {
      event.error = json{{"message", status}};
    }
  }
  service.append_events(run_id, {std::move(event)});
}

void append_failure(OptimizerService& service, const std::string& run_id, const std::string& error) {
  append_failure(service, run_id, json{{"message", error}});
}

void append_failure(OptimizerService& service, const std::string& run_id, const json& error) {
  const OptimizerRunRecord run = service.get(run_id);
  OptimizerEventEnvelope event = worker_event(run_id, run.cursor_seq + 1, "optimizer.run.failed", "failed");
  event.error = error;
  service.append_events(run_id, {std::move(event)});
}

void spawn_hosted_worker(const OptimizerService& shared, cloud::SftOptimizerClient client, std::string run_id,
                         std::optional<std::string> config_toml, CancelReceiver receiver, WorkerOptions options) {
  const std::string worker_run = run_id;
  auto held = std::make_shared<std::tuple<OptimizerService, cloud::SftOptimizerClient, std::string,
                                          std::optional<std::string>, CancelReceiver, WorkerOptions>>(
      shared, std::move(client), std::move(run_id), std::move(config_toml), std::move(receiver), std::move(options));
  try {
    shared.spawn_worker(worker_run, [held](std::stop_token stop) {
      auto& [service, client, run_id, config_toml, cancel, options] = *held;
      work_and_close(service, client, run_id, config_toml, cancel, options, std::move(stop));
    });
  } catch (...) {
    shared.unregister_local_recipe(worker_run);
    throw;
  }
}

void resume_hosted_worker(const OptimizerService& service, const OptimizerRunRecord& run) {
  cloud::SftOptimizerClient client = cloud::SftOptimizerClient::from_env();
  auto [sender, receiver] = make_cancel_switch();
  service.register_local_recipe(run.id, std::move(sender));
  spawn_hosted_worker(service, std::move(client), run.id, std::nullopt, std::move(receiver));
}

namespace {

void work_and_close(OptimizerService& service, const cloud::SftOptimizerClient& client, const std::string& run_id,
                    const std::optional<std::string>& config_toml, const CancelReceiver& cancel,
                    const WorkerOptions& options, std::stop_token stop) {
  {
    try {
      run_hosted_worker(service, client, run_id, config_toml, cancel, options, std::move(stop));
    } catch (...) {
      const std::string error = to_error(std::current_exception()).chain();
      std::fprintf(stderr, "hosted SFT worker %s failed: %s\n", run_id.c_str(), error.c_str());
      try {
        std::shared_ptr<std::mutex> work = service.run_work_lock(run_id);
        std::lock_guard hold(*work);
        if (!service.holds_ending(run_id)) append_failure(service, run_id, error);
      } catch (const std::exception&) {
        // Nothing more can be recorded on the run; the line above reported the failure.
      }
    }
    service.unregister_local_recipe(run_id);
    if (options.on_exit) options.on_exit();
  }
}

}  // namespace

}  // namespace orvex::optimizers::hosted_sft
