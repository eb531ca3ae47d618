// InferenceFeed: the local server's inference telemetry as the application follows it: one
// snapshot on request, and a stream task between the page's start and stop that keeps the
// latest record, sends each to the telemetry subscribers and to the page as "devure:inference",
// and reconnects with a growing pause after a failure.
//
// Created once by DevureManager and always held by a std::shared_ptr (the stream task holds it
// too). Every member is safe from any thread; the snapshot and stop block their caller.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string_view>

#include "core/channels.h"
#include "core/worker_pool.h"
#include "devure/server.h"
#include "devure/telemetry.h"

namespace orvex::contract {
class AppHandle;
}

namespace orvex::devure {

/// The page event of every telemetry record read from the stream.
inline constexpr std::string_view kInferenceEvent = "devure:inference";

class InferenceFeed : public std::enable_shared_from_this<InferenceFeed> {
 public:
  struct Options {
    std::chrono::milliseconds delay{500};  ///< before reconnecting after a clean end
    std::chrono::milliseconds max_delay{10'000};
    std::chrono::milliseconds connect_timeout{5'000};
    std::chrono::seconds idle_timeout{30};  ///< a stream silent this long is reopened
  };

  InferenceFeed(std::shared_ptr<DevureServer> server, Options options);

  /// One snapshot (2 s). Throws "Devure inference telemetry is unreachable at {base}",
  /// "... returned {status}" or "... returned an unreadable payload".
  DevureInference snapshot();
  /// Starts the stream task unless one runs. `app` must outlive the task (the application's
  /// handle does; the task ends at stop).
  void start(contract::AppHandle& app);
  /// Ends the stream task, if any, and waits until it has ended.
  void stop();
  /// Keeps `record` as the latest and sends it to the telemetry subscribers.
  void record(const DevureInference& record);
  std::optional<DevureInference> latest() const;
  Broadcast<DevureInference>::Receiver subscribe() const;

 private:
  void run(contract::AppHandle& app, std::stop_token stop);
  /// One stream connection; true when the server ended it cleanly, throws when it failed.
  bool read_stream(contract::AppHandle& app, const std::stop_token& stop);

  const std::shared_ptr<DevureServer> server_;
  const Options options_;

  mutable std::shared_mutex latest_mutex_;
  std::optional<DevureInference> latest_;
  Broadcast<DevureInference>::Sender sender_;

  std::mutex stream_mutex_;
  std::optional<Task<void>> stream_;
};

}  // namespace orvex::devure
