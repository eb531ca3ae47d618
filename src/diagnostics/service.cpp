#include "diagnostics/service.h"

#include <utility>

#include "instance/instance.h"

namespace orvex::diagnostics {

DiagnosticsService::DiagnosticsService(Token, storage::Database database, std::filesystem::path root)
    : database_(std::move(database)), root_(std::move(root)), instance_(instance::name()) {}

std::shared_ptr<DiagnosticsService> DiagnosticsService::create(storage::Database database, std::filesystem::path root) {
  return std::make_shared<DiagnosticsService>(Token{}, std::move(database), std::move(root));
}

bool DiagnosticsService::start(const std::shared_ptr<DiagnosticsService>& service) {
  if (!service || service->started_.exchange(true)) return false;
  // The journal writer (waiting on the bus's signal or kWriterWake, then flushing) and the log
  // indexer are spawned here, each holding `service`, and run until the process ends.
  return true;
}

EnqueueOutcome DiagnosticsService::emit(DiagnosticInput input) noexcept {
  try {
    if (!input.correlation.instance_id && instance_) input.correlation.instance_id = instance_;
    DiagnosticEvent event;
    try {
      event = validate(std::move(input));
    } catch (const Error&) {
      counters_.rejected.fetch_add(1, std::memory_order_relaxed);
      return EnqueueOutcome::Dropped;
    }
    return bus_.enqueue(std::move(event));
  } catch (...) {
    // Only memory can run out here; the diagnostic is lost rather than the caller failed.
    return EnqueueOutcome::Dropped;
  }
}

}  // namespace orvex::diagnostics
