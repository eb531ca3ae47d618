// The per-session poll task of a bound research-agent runtime. It reads the runtime's new events
// page by page after a cursor, checks the stream for gaps, reused ids and identity drift, reads
// the runtime's projection from time to time, and sends everything as PollUpdate items to the
// session's ingestion task. Transient failures are retried with a jittered doubling backoff; a
// refused key or any other failure stops the task for good, saying why.
//
// VantelPoller keeps one task per session, so a session never has two, and stops them all on
// request. Each task runs on a task thread of its own (process_pool().spawn_blocking) and waits
// on the runtime's clock; a stop request cuts every wait and every request in flight short.
// The registry is safe from any thread; CursorState and Backoff belong to one task.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "cloud/vantel/models.h"
#include "cloud/vantel/normalize.h"
#include "core/channels.h"
#include "core/clock.h"
#include "core/worker_pool.h"

namespace orvex::cloud::vantel {

class VantelClient;

/// The timings and page sizes of a poll task; the poller holds no defaults of its own.
struct PollConfig {
  std::chrono::milliseconds idle_interval{900};        ///< wait after a tick without new events
  std::chrono::milliseconds projection_interval{4000}; ///< least time between projection reads
  std::chrono::milliseconds backoff_base{1000};        ///< first retry delay
  std::chrono::milliseconds backoff_cap{15000};        ///< largest retry delay before jitter
  std::uint64_t max_pages = 20;                        ///< pages per tick (below 1 counts as 1)
  std::uint16_t page_limit = 500;                      ///< events asked per page
};

/// The settings every provider polls with: 900 ms, 4 s, 1 s to 15 s, 20 pages of 500.
PollConfig provider_poll_config();

/// What one task polls: the sync session id or the async runtime id.
struct PollTarget {
  RuntimeKind kind = RuntimeKind::Sync;
  std::string runtime_id;
};

/// An item from a poll task to its session's ingestion task.
struct PollUpdate {
  /// New events of one page, in sequence order, and the cursor after the last of them.
  struct Events {
    std::vector<NormalizedVantelEvent> events;
    std::uint64_t cursor = 0;
  };
  /// A tick failed with a transient error; the task waits `delay_ms` before the next.
  struct Retry {
    std::uint32_t attempt = 0;
    std::uint64_t delay_ms = 0;
    std::string message;
  };
  /// The task ends for this reason.
  struct Stopped {
    std::string reason;
  };

  std::variant<Events, RuntimeProjection, Retry, Stopped> value;
};

using PollUpdates = Channel<PollUpdate>;

/// The cursor of one poll task: the highest remote sequence handed on and the last 4096
/// accepted event ids.
class CursorState {
 public:
  static constexpr std::size_t kRecentIds = 4096;

  CursorState(std::string runtime_id, std::uint64_t cursor) : runtime_id_(std::move(runtime_id)), cursor_(cursor) {}

  /// The new events of a page, normalised, in page order. Per event: its own validation, the
  /// runtime id ("Vantel event runtime identity drifted"), a silent skip at or below the
  /// cursor, continuity ("Vantel event sequence gap after {cursor}") and id reuse ("Vantel
  /// event id was reused"). The first failure throws its text; what was accepted before it
  /// stays accepted.
  std::vector<NormalizedVantelEvent> ingest(std::vector<VantelEvent> page);

  std::uint64_t cursor() const { return cursor_; }

 private:
  std::string runtime_id_;
  std::uint64_t cursor_;
  std::deque<std::string> recent_;
  std::unordered_set<std::string> seen_;
};

/// The retry delay of one poll task: base, doubling to cap, plus up to a fifth of jitter.
class Backoff {
 public:
  Backoff(std::chrono::milliseconds base, std::chrono::milliseconds cap) : base_(base), cap_(cap), current_(base) {}

  /// The attempt number (counting up, saturating) and the delay to wait.
  std::pair<std::uint32_t, std::chrono::milliseconds> next();
  /// Back to the base delay and attempt 0.
  void reset();

 private:
  std::chrono::milliseconds base_;
  std::chrono::milliseconds cap_;
  std::chrono::milliseconds current_;
  std::uint32_t attempts_ = 0;
};

/// The body of one poll task: ticks until stopped, stopped for good, or its receiver is gone.
void poll_loop(std::shared_ptr<const VantelClient> client, PollTarget target, PollConfig config, std::uint64_t cursor,
               PollUpdates::Sender sender, const Clock& clock, std::stop_token stop);

/// Starts poll_loop on a task thread of its own; the task's handle stops it.
Task<void> spawn_poller(std::shared_ptr<const VantelClient> client, PollTarget target, std::uint64_t cursor,
                        PollUpdates::Sender sender, PollConfig config, const Clock& clock);

class VantelPoller {
 public:
  explicit VantelPoller(const Clock& clock = SystemClock::instance()) : clock_(clock) {}
  VantelPoller(const VantelPoller&) = delete;
  VantelPoller& operator=(const VantelPoller&) = delete;
  /// Stops every task.
  ~VantelPoller() { shutdown(); }

  /// Starts a poll task for `key` unless one is running (false: the arguments are dropped, the
  /// sender with them). A finished task of the key is awaited and replaced.
  bool ensure(const std::string& key, std::shared_ptr<const VantelClient> client, PollTarget target,
              PollConfig config, std::uint64_t cursor, PollUpdates::Sender sender);

  /// Stops every task and waits for each to end; the registry is empty afterwards.
  void shutdown();

  /// Whether a task of `key` is running.
  bool running(const std::string& key) const;

  const Clock& clock() const { return clock_; }

 private:
  const Clock& clock_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Task<void>> tasks_;
};

}  // namespace orvex::cloud::vantel
