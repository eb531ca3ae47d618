/*
 * Builds the envelopes for a hosted run's state batches and endings, and appends them one at a
 * time. Each append reads the run for its cursor, numbers one event cursor + 1 and hands it to the
 * store. The read and the append are separate calls, so the number holds only while nothing else
 * appends in between; the worker makes both under the run's work lock.
 */
#include "optimizers/hosted_vask/state_events.h"

#include "core/time.h"
#include "optimizers/runs/service.h"

namespace orvex::optimizers::hosted_vask {

namespace {

OptimizerEventEnvelope base_event(std::string_view run_id, std::uint64_t sequence, std::string occurred_at) {
  return OptimizerEventEnvelope::make(run_id, sequence, "ro-ro", std::move(occurred_at));
}

}  // namespace

OptimizerEventEnvelope state_batch_event(std::string_view run_id, std::uint64_t sequence, const nlohmann::json& batch,
                                         std::string_view status, std::string occurred_at) {
  OptimizerEventEnvelope event = base_event(run_id, sequence, std::move(occurred_at));
  // The number is part of the id, so successive batches of a run stay distinct: run "r1" at cursor
  // 41 gets "r1:state:42".
  event.event_id = std::string(run_id) + ":state:" + std::to_string(sequence);
  event.event_type = "goex.state.batch.updated";
  event.level = "info";
  nlohmann::json slices = nlohmann::json::object();
  if (batch.is_object() && batch.contains("slices")) slices = batch["slices"];
  event.snapshot = nlohmann::json{{"slices", std::move(slices)}, {"status", std::string(status)}};
  event.raw = nlohmann::json{{"source", "zazeveridu-vize-state-batch"}};
  return event;
}

OptimizerEventEnvelope terminal_event(std::string_view run_id, std::uint64_t sequence, std::string_view status,
                                      const std::optional<std::string>& error_message, std::string occurred_at) {
  OptimizerEventEnvelope event = base_event(run_id, sequence, std::move(occurred_at));
  // No number in this id: a second "failed" ending of the run repeats the first one's id, whatever
  // the cursor is by then.
  event.event_id = std::string(run_id) + ":terminal:" + std::string(status);
  // Expects the local status words. The service's "succeeded" would come out as a failed run here,
  // so ServiceRun::terminal_status turns it into "completed" first.
  event.event_type = status == "completed"   ? "optimizer.run.completed"
                     : status == "cancelled" ? "optimizer.run.cancelled"
                                             : "optimizer.run.failed";
  event.level = status == "failed" ? "error" : "info";
  event.delta = nlohmann::json{{"status", std::string(status)}};
  if (error_message) event.error = nlohmann::json{{"message", *error_message}};
  event.raw = nlohmann::json{{"source", "zazeveridu-vize"}};
  return event;
}

void append_state_batch(EventAppender& service, const std::string& run_id, const nlohmann::json& batch,
                        std::string_view status) {
  OptimizerRunRecord run = service.get(run_id);
  std::vector<OptimizerEventEnvelope> events{
      state_batch_event(run_id, run.cursor_seq + 1, batch, status, time::now_rfc3339())};
  service.append_events(run_id, events);
}

bool state_batch_changed(const OptimizerService& service, const std::string& run_id, const nlohmann::json& batch,
                         std::string_view status) {
  const std::optional<OptimizerEventEnvelope> last = service.last_event_of_type(run_id, "goex.state.batch.updated");
  if (!last) return true;
  // Number 0 and the empty time never reach the store: only the snapshots are compared, and they
  // hold neither. A new status with unchanged slices still counts as a change.
  return last->snapshot != state_batch_event(run_id, 0, batch, status, std::string()).snapshot;
}

void append_terminal(EventAppender& service, const std::string& run_id, std::string_view status,
                     const std::optional<std::string>& error_message) {
  OptimizerRunRecord run = service.get(run_id);
  std::vector<OptimizerEventEnvelope> events{
      terminal_event(run_id, run.cursor_seq + 1, status, error_message, time::now_rfc3339())};
  service.append_events(run_id, events);
}

void append_terminal_error(EventAppender& service, const std::string& run_id, std::string_view status,
                           const nlohmann::json& error) {
  OptimizerRunRecord run = service.get(run_id);
  OptimizerEventEnvelope event = terminal_event(run_id, run.cursor_seq + 1, status, std::nullopt, time::now_rfc3339());
  // The builder can only wrap a message, so it gets none and the caller's object, which may carry
  // more fields, is set here.
  event.error = error;
  service.append_events(run_id, {std::move(event)});
}

}  // namespace orvex::optimizers::hosted_vask
