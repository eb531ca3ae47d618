/*
 * Tallies refusals under one mutex and turns the tally into a single warning diagnostic per
 * interval. Callers add to the tally through count, while a background thread, and finally the
 * destructor, drain it through report_now. Draining swaps the shared containers into locals, so a
 * refusal lands in one report and not in the next.
 */
#include "ipc/refusal_report.h"

#include <algorithm>

#include "ipc/request_diagnostics.h"

namespace orvex::ipc {

std::string_view refusal_text(Refusal why) {
  switch (why) {
    case Refusal::foreign:
      return "foreign";
    case Refusal::head_check:
      return "unauthorized";
    case Refusal::malformed:
      return "malformed";
  }
  return "malformed";
}

RefusalReport::RefusalReport(std::shared_ptr<diagnostics::DiagnosticsService> sink, std::chrono::milliseconds interval)
    : sink_(std::move(sink)), since_(std::chrono::steady_clock::now()) {
  thread_ = std::jthread([this, interval](std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
      // The predicate stays false, so the wait ends by timeout or by a stop request, and a stop
      // need not wait out the interval.
      wake_.wait_for(lock, stop, interval, [] { return false; });
      if (stop.stop_requested()) break;
      // report_now locks the same non-recursive mutex, so holding it here would deadlock.
      lock.unlock();
      report_now();
      lock.lock();
    }
  });
}

RefusalReport::~RefusalReport() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  report_now();
}

void RefusalReport::count(Refusal why, int status, std::string_view target) {
  // The path alone, its long ids replaced, cut short: the attacker chooses it.
  std::string sample = target.empty() ? std::string() : redacted_operation(target);
  if (sample.size() > kRefusalSampleChars) sample = diagnostics::truncate_chars(sample, kRefusalSampleChars);
  std::lock_guard lock(mutex_);
  ++by_reason_[std::string(refusal_text(why))];
  ++by_status_[std::to_string(status)];
  ++pending_;
  ++total_;
  // Samples are compared after redaction, so paths that differ only in replaced ids take one slot.
  if (!sample.empty() && samples_.size() < kRefusalSamples &&
      std::find(samples_.begin(), samples_.end(), sample) == samples_.end()) {
    samples_.push_back(std::move(sample));
  }
}

std::uint64_t RefusalReport::report_now() {
  std::map<std::string, std::uint64_t> reasons;
  std::map<std::string, std::uint64_t> statuses;
  std::vector<std::string> samples;
  std::uint64_t refused = 0;
  std::chrono::steady_clock::time_point since;
  auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mutex_);
    // An idle wake leaves since_ alone, so the window grows: with 60 s intervals, a first refusal
    // at 150 s is reported at about 180 s with a window_ms near 180000.
    if (pending_ == 0) return 0;
    reasons.swap(by_reason_);
    statuses.swap(by_status_);
    samples.swap(samples_);
    refused = std::exchange(pending_, 0);
    since = std::exchange(since_, now);
  }
  // Without a sink the drained counts are dropped and only total_ still holds them. The lock is
  // already released, so count does not wait while the diagnostic is built and emitted.
  if (!sink_) return refused;

  std::string message = "refused " + std::to_string(refused) + " loopback request" + (refused == 1 ? "" : "s") + " (";
  bool first = true;
  for (const auto& [reason, count] : reasons) {
    if (!first) message += ", ";
    message += reason + " " + std::to_string(count);
    first = false;
  }
  message += ")";
  auto input = diagnostics::DiagnosticInput::make(diagnostics::Severity::warn, "mcp", "mcp.request.refused",
                                                  "mcp_request_refused", std::move(message));
  input.details = {
      {"refused", refused},
      {"by_reason", reasons},
      {"by_status", statuses},
      {"sample_paths", samples},
      {"window_ms", std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count()},
  };
  sink_->emit(std::move(input));
  return refused;
}

std::uint64_t RefusalReport::total() const {
  std::lock_guard lock(mutex_);
  return total_;
}

}  // namespace orvex::ipc
