// A diagnostics sink that keeps every diagnostic it is given, for tests that check what a
// service reported. Safe to use from several threads.
#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include "core/diagnostics_sink.h"

namespace orvex::test {

class RecordingDiagnostics final : public DiagnosticsSink {
 public:
  void emit(DiagnosticInput input) noexcept override {
    std::lock_guard lock(mutex_);
    inputs_.push_back(std::move(input));
  }
  /// Every diagnostic so far, in the order given.
  std::vector<DiagnosticInput> inputs() const {
    std::lock_guard lock(mutex_);
    return inputs_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<DiagnosticInput> inputs_;
};

}  // namespace orvex::test
