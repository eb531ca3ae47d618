#include "optimizers/hosted_vask/worker.h"

#include <cstdio>
#include <map>
#include <optional>
#include <thread>
#include <tuple>

#include "core/error.h"
#include "optimizers/hosted_vask/state_events.h"
#include "optimizers/runs/ingest.h"

namespace orvex::optimizers::hosted_vask {

using nlohmann::json;

namespace {

constexpr std::uint64_t kEventPageLimit = 5000;

std::size_t ingest_next_page(EventAppender& service, const cloud::HostedOptimizerClient& client,
                             const std::string& run_id, std::uint64_t& cursor,
                             const std::function<void(const std::string&)>& in_cycle = {}) {
  const json page = client.goex_optimizer_events_after(run_id, cursor, kEventPageLimit);
  if (in_cycle) in_cycle(run_id);
  return ingest_event_page(service, run_id, page, "ro-ro", cursor);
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

std::shared_ptr<RunLock> run_lock(const std::string& run_id) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::weak_ptr<RunLock>> locks;
  std::lock_guard guard(registry_mutex);
  for (auto it = locks.begin(); it != locks.end();) {
    it = it->second.expired() ? locks.erase(it) : std::next(it);
  }
  std::weak_ptr<RunLock>& slot = locks[run_id];
  std::shared_ptr<RunLock> lock = slot.lock();
  if (!lock) {
    lock = std::make_shared<RunLock>();
    slot = lock;
  }
  return lock;
}

void run_worker(OptimizerService& service, const cloud::HostedOptimizerClient& client, const std::string& run_id,
                const json& config, const CancelReceiver& cancel, std::chrono::milliseconds wait,
                const std::function<void(const std::string&)>& in_cycle, std::unique_lock<RunLock> submitting,
                std::stop_token stop) {
  const std::shared_ptr<RunLock> lock = run_lock(run_id);
  // The service's own finish event only reports: the run ends by the worker's ending, once the
  // service's status says how it ended and its last state batch is stored.
  WorkerOwnedAppender owned(service);
  std::uint64_t cursor = 0;
  std::string last_batch;
  if (config.is_null()) {
    // Followed again after a restart: the service has the run; polling goes on where the stored
    // events end, and a batch equal to the last one stored adds nothing.
    cursor = service.source_cursor(run_id);
    if (std::optional<OptimizerEventEnvelope> stored = service.last_event_of_type(run_id, "goex.state.batch.updated")) {
      if (stored->snapshot) last_batch = stored->snapshot->dump();
    }
  } else {
    std::unique_lock<RunLock> held = submitting.owns_lock() ? std::move(submitting) : std::unique_lock<RunLock>(*lock);
    client.submit_json({{"algorithm", "ro-ro"}, {"idempotency_key", run_id}, {"config_json", config}});
  }
  ServiceRun seen;
  for (;;) {
    // The application is stopping: the run goes on at the service and is followed again at the
    // next start.
    if (stop.stop_requested()) return;
    {
      std::lock_guard guard(*lock);
      ingest_next_page(owned, client, run_id, cursor, in_cycle);
      seen = read_service_run(client, run_id);
      if (std::optional<json> batch = fetch_state_batch(client, run_id)) {
        std::string text = state_batch_event(run_id, 0, *batch, seen.status, std::string()).snapshot->dump();
        if (text != last_batch) {
          append_state_batch(service, run_id, *batch, seen.status);
          last_batch = std::move(text);
        }
      }
    }
    if (wait_for_cancel(cancel, wait, stop)) {
      try {
        client.cancel(run_id);
      } catch (const std::exception&) {
        // The user asked to stop: the run ends "cancelled" whatever the service answers.
      }
      std::lock_guard guard(*lock);
      append_terminal(service, run_id, "cancelled", std::nullopt);
      return;
    }
    if (seen.finished()) break;
  }
  std::lock_guard guard(*lock);
  // Every event the service still has comes in before the run's ending, which is last.
  while (ingest_next_page(owned, client, run_id, cursor) > 0) {
  }
  if (std::optional<json> batch = fetch_state_batch(client, run_id)) {
    if (state_batch_changed(service, run_id, *batch, seen.status)) append_state_batch(service, run_id, *batch, seen.status);
  }
  append_terminal(service, run_id, seen.terminal_status(), seen.error);
}

namespace {

// The worker's thread body; everything it was given is released when it returns.
void work_and_close(OptimizerService service, cloud::HostedOptimizerClient client, std::string run_id, json config,
                    CancelReceiver cancel, std::chrono::milliseconds wait,
                    const std::function<void(const std::string&)>& in_cycle, std::unique_lock<RunLock> submitting,
                    std::stop_token stop) {
  try {
    run_worker(service, client, run_id, config, cancel, wait, in_cycle, std::move(submitting), std::move(stop));
  } catch (...) {
    const Error error = to_error(std::current_exception());
    std::fprintf(stderr, "hosted VASK worker %s failed: %s\n", run_id.c_str(), error.chain().c_str());
    try {
      const std::shared_ptr<RunLock> lock = run_lock(run_id);  // kept while the guard holds it
      std::lock_guard guard(*lock);
      append_terminal(service, run_id, "failed", error.chain());
    } catch (const std::exception&) {
      // Nothing more can be recorded on the run.
    }
  }
  service.unregister_local_recipe(run_id);
}

}  // namespace

void spawn_worker(OptimizerService service, cloud::HostedOptimizerClient client, std::string run_id, json config,
                  CancelReceiver cancel, WorkerOptions options) {
  // Taken here, so a refresh right after the start cannot reach the service before the run does;
  // released by the worker's thread once it is submitted (or by the thread's failure to start).
  std::shared_ptr<RunLock> lock = run_lock(run_id);
  auto submitting = std::make_shared<std::unique_lock<RunLock>>(*lock);
  OptimizerService owner = service;
  const std::string worker_run = run_id;
  auto held = std::make_shared<std::tuple<OptimizerService, cloud::HostedOptimizerClient, std::string, json,
                                          CancelReceiver, WorkerOptions>>(
      std::move(service), std::move(client), std::move(run_id), std::move(config), std::move(cancel),
      std::move(options));
  try {
    owner.spawn_worker(worker_run, [held, lock, submitting](std::stop_token stop) {
      auto& [service, client, run_id, config, cancel, options] = *held;
      std::function<void()> on_exit = std::move(options.on_exit);
      work_and_close(std::move(service), std::move(client), std::move(run_id), std::move(config), std::move(cancel),
                     options.wait, options.in_cycle, std::move(*submitting), std::move(stop));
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
