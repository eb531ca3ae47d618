// A real diagnostics service for tests that check what a service reported. Nothing drains its
// bus, so every diagnostic it accepted waits there, validated and redacted, until the test reads
// it back with events(). Its folder and database are in a scratch folder; nothing is written
// there unless a test starts the service. Safe to use from several threads.
#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "diagnostics/service.h"
#include "support/temp_dir.h"

namespace orvex::test {

class RecordingDiagnostics {
 public:
  RecordingDiagnostics()
      : service_(diagnostics::DiagnosticsService::create(storage::Database(dir_ / "orvex.sqlite3"),
                                                         dir_ / "diagnostics")) {}

  /// The service to hand to the code under test.
  const std::shared_ptr<diagnostics::DiagnosticsService>& service() const { return service_; }

  /// Every diagnostic the service accepted so far, in the order the bus handed them on.
  std::vector<diagnostics::DiagnosticEvent> events() {
    std::lock_guard lock(mutex_);
    for (diagnostics::DiagnosticEvent& event : service_->bus().drain(std::numeric_limits<std::size_t>::max())) {
      events_.push_back(std::move(event));
    }
    return events_;
  }

  /// Forgets the diagnostics read so far and those still waiting.
  void clear() {
    events();
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  TempDir dir_;
  std::shared_ptr<diagnostics::DiagnosticsService> service_;
  std::mutex mutex_;
  std::vector<diagnostics::DiagnosticEvent> events_;
};

}  // namespace orvex::test
