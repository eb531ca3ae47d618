#include "optimizers/hosted_vask/worker.h"

#include <cstdio>
#include <mutex>
#include <optional>
#include <tuple>

#include "core/error.h"
#include "optimizers/hosted_vask/state_events.h"
#include "optimizers/runs/following.h"
#include "optimizers/runs/ingest.h"

namespace orvex::optimizers::hosted_vask {

using nlohmann::json;

namespace {

constexpr std::uint64_t kEventPageLimit = 5000;

// One events page after `cursor`, appended through `store`; returns how many events it held.
std::size_t ingest_next_page(EventAppender& store, const cloud::HostedOptimizerClient& client,
                             const std::string& run_id, std::uint64_t& cursor) {
  return ingest_event_page(store, run_id, client.goex_optimizer_events_after(run_id, cursor, kEventPageLimit), "ro-ro",
                           cursor);
}

// The state batch, appended when it differs from the last one stored (an idle run adds nothing).
void take_state_batch(OptimizerService& service, const cloud::HostedOptimizerClient& client, const std::string& run_id,
                      const std::string& status) {
  if (std::optional<json> batch = fetch_state_batch(client, run_id)) {
    if (state_batch_changed(service, run_id, *batch, status)) append_state_batch(service, run_id, *batch, status);
  }
}

}  // namespace

ServiceRun read_service_run(const cloud::HostedOptimizerClient& client, const std::string& run_id) {
  const json reply = client.get_run(run_id);
  ServiceRun run;
  if (reply.is_object()) {
    auto status = reply.find("status");
    if (status != reply.end() && status->is_string()) run.status = status->get<std::string>();
    auto error = reply.find("error");
    if (error != reply.end() && error->is_string()) run.error = error->get<std::string>();
  }
  return run;
}

std::optional<json> fetch_state_batch(const cloud::HostedOptimizerClient& client, const std::string& run_id) {
  try {
    return client.state_batch(run_id, kStateBatchSlices);
  } catch (const std::exception&) {
    // A failing request only skips the batch.
    return std::nullopt;
  }
}

std::size_t drain_event_pages(EventAppender& store, const OptimizerService& service,
                              const cloud::HostedOptimizerClient& client, const std::string& run_id) {
  std::uint64_t cursor = service.source_cursor(run_id);
  std::size_t total = 0;
  while (std::size_t got = ingest_next_page(store, client, run_id, cursor)) total += got;
  return total;
}

cloud::CancelOutcome cancel_at_service(const cloud::HostedOptimizerClient& client, const std::string& run_id,
                                       const cloud::RetryPolicy& policy) {
  const cloud::HostedOptimizerClient limited = client.with_settings({{}, policy.cancel_limit});
  return cloud::send_cancel([&] { limited.cancel(run_id); }, policy);
}

void give_up(OptimizerService& service, const cloud::HostedOptimizerClient& client, const std::string& run_id,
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
    WorkerOwnedAppender owned(service);
    drain_event_pages(owned, service, client, run_id);
  } catch (const std::exception&) {
    // A refresh of the ended run shows what came.
  }
  append_terminal(service, run_id, "failed", text);
}

void run_worker(OptimizerService& service, const cloud::HostedOptimizerClient& client, const std::string& run_id,
                const json& config, const CancelReceiver& cancel, const WorkerOptions& options, std::stop_token stop) {
  // The service's own finish event only reports: the run ends by the worker's ending, once the
  // service's status says how it ended and its last state batch is stored.
  WorkerOwnedAppender owned(service);
  ServiceFollower follower(service, run_id, kServiceName, options.retry);
  // A cancel, or the application's stop, ends at once a request the worker waits on.
  const RequestCut cut(cancel, stop);
  const cloud::HostedOptimizerClient reads = client.with_settings({cut.token(), options.request_limit});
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
        append_terminal_error(service, run_id, "cancelled", follower.cancel_asked_error());
      }
    }
    const cloud::CancelOutcome outcome = cancel_at_service(client, run_id, options.retry);
    if (outcome.confirmed) follower.answered();
    tell_cancel_outcome(service, run_id, outcome);
  };
  // A failure for good once the service holds the run: the run may go on there, so the service is
  // asked to cancel it, and the failed ending says whether it confirmed.
  const auto failed_for_good = [&](const std::exception_ptr& failure) {
    const Error error = to_error(failure);
    std::fprintf(stderr, "hosted VASK worker %s failed: %s\n", run_id.c_str(), error.chain().c_str());
    const cloud::CancelOutcome outcome = cancel_at_service(client, run_id, options.retry);
    std::shared_ptr<std::mutex> work = service.run_work_lock(run_id);
    std::lock_guard hold(*work);
    if (!service.holds_ending(run_id)) {
      append_terminal_error(service, run_id, "failed", *asked_cancel_error(error.chain(), outcome));
    }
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

  while (!config.is_null()) {
    try {
      // The idempotency key makes a submission sent again the same run.
      reads.submit_json({{"algorithm", "ro-ro"}, {"idempotency_key", run_id}, {"config_json", config}});
      follower.answered();
      break;
    } catch (...) {
      if (try_again()) continue;
      return;
    }
  }
  try {
    ServiceRun seen;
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
        ingest_next_page(owned, reads, run_id, cursor);
        seen = read_service_run(reads, run_id);
        take_state_batch(service, reads, run_id, seen.status);
      } catch (...) {
        if (try_again()) continue;
        return;
      }
      if (was_given_up && !seen.finished()) return gave_up();
      follower.answered();
      if (options.between_cycles) options.between_cycles(run_id);
      if (wait_for_cancel(cancel, options.wait, stop)) return cancelled();
      if (seen.finished()) break;
    }
    for (;;) {
      try {
        std::shared_ptr<std::mutex> work = service.run_work_lock(run_id);
        std::lock_guard hold(*work);
        if (service.holds_ending(run_id)) return;
        // Every event the service still has comes in before the run's ending, which is last.
        drain_event_pages(owned, service, reads, run_id);
        // The service answered: the ending does not say otherwise.
        follower.answered();
        take_state_batch(service, reads, run_id, seen.status);
        append_terminal(service, run_id, seen.terminal_status(), seen.error);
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

namespace {

// The worker's thread body; everything it was given is released when it returns.
void work_and_close(OptimizerService service, cloud::HostedOptimizerClient client, std::string run_id, json config,
                    CancelReceiver cancel, const WorkerOptions& options, std::stop_token stop) {
  try {
    run_worker(service, client, run_id, config, cancel, options, std::move(stop));
  } catch (...) {
    const Error error = to_error(std::current_exception());
    std::fprintf(stderr, "hosted VASK worker %s failed: %s\n", run_id.c_str(), error.chain().c_str());
    try {
      std::shared_ptr<std::mutex> work = service.run_work_lock(run_id);
      std::lock_guard hold(*work);
      if (!service.holds_ending(run_id)) append_terminal(service, run_id, "failed", error.chain());
    } catch (const std::exception&) {
      // Nothing more can be recorded on the run.
    }
  }
  service.unregister_local_recipe(run_id);
}

}  // namespace

void spawn_worker(OptimizerService service, cloud::HostedOptimizerClient client, std::string run_id, json config,
                  CancelReceiver cancel, WorkerOptions options) {
  OptimizerService owner = service;
  const std::string worker_run = run_id;
  auto held = std::make_shared<std::tuple<OptimizerService, cloud::HostedOptimizerClient, std::string, json,
                                          CancelReceiver, WorkerOptions>>(
      std::move(service), std::move(client), std::move(run_id), std::move(config), std::move(cancel),
      std::move(options));
  try {
    owner.spawn_worker(worker_run, [held](std::stop_token stop) {
      auto& [service, client, run_id, config, cancel, options] = *held;
      std::function<void()> on_exit = std::move(options.on_exit);
      work_and_close(std::move(service), std::move(client), std::move(run_id), std::move(config), std::move(cancel),
                     options, std::move(stop));
      if (on_exit) on_exit();
    });
  } catch (...) {
    owner.unregister_local_recipe(worker_run);
    throw;
  }
}

void resume_worker(const OptimizerService& service, const OptimizerRunRecord& run) {
  cloud::HostedOptimizerClient client = cloud::HostedOptimizerClient::from_env();
  auto [sender, receiver] = make_cancel_switch();
  service.register_local_recipe(run.id, std::move(sender));
  spawn_worker(service, std::move(client), run.id, json(), std::move(receiver));
}

}  // namespace orvex::optimizers::hosted_vask
