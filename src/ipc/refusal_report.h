// The tally of requests a loopback server refuses before they reach its routes: without a valid
// token, for another host or from a web page, or malformed. Anyone on the machine can send such
// requests, and as many as they like, so they are never journaled one by one: they are counted
// and reported as one "mcp.request.refused" diagnostic per interval, with the counts by reason
// and status and a few sample paths (redacted and truncated). The diagnostics bus thus never
// fills with them at the expense of genuine diagnostics.
//
// A RefusalReport owns a thread that wakes once per interval; it reports what is still counted
// when it goes. count and report_now are safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "diagnostics/service.h"
#include "ipc/loopback_server.h"

namespace orvex::ipc {

/// How often counted refusals are reported.
inline constexpr std::chrono::milliseconds kRefusalInterval{60'000};
/// The most sample paths one report carries, and the most characters of each.
inline constexpr std::size_t kRefusalSamples = 5;
inline constexpr std::size_t kRefusalSampleChars = 120;

/// The wire word of a refusal reason: "foreign", "unauthorized" or "malformed".
std::string_view refusal_text(Refusal why);

class RefusalReport {
 public:
  /// Reports to `sink` (null: counts only) every `interval`.
  explicit RefusalReport(std::shared_ptr<diagnostics::DiagnosticsService> sink,
                         std::chrono::milliseconds interval = kRefusalInterval);
  /// Reports what is still counted, then stops the thread.
  ~RefusalReport();
  RefusalReport(const RefusalReport&) = delete;
  RefusalReport& operator=(const RefusalReport&) = delete;

  /// Counts one refused request answered `status`; `target` is its request target ("" unknown).
  void count(Refusal why, int status, std::string_view target);

  /// Emits the diagnostic of everything counted since the last report and starts counting
  /// anew. Returns how many refusals it reported (0: nothing was emitted).
  std::uint64_t report_now();

  /// Refusals counted since the start, reported or not.
  std::uint64_t total() const;

 private:
  std::shared_ptr<diagnostics::DiagnosticsService> sink_;
  mutable std::mutex mutex_;
  std::map<std::string, std::uint64_t> by_reason_;
  std::map<std::string, std::uint64_t> by_status_;
  std::vector<std::string> samples_;
  std::uint64_t pending_ = 0;
  std::uint64_t total_ = 0;
  std::chrono::steady_clock::time_point since_;
  std::condition_variable_any wake_;
  std::jthread thread_;  // last: stopped and joined before the members above go
};

}  // namespace orvex::ipc
