// The bounded in-memory queue between the code that reports diagnostics and the journal writer.
// Errors and everything else wait in two queues of their own, so that a flood of lesser events
// can never push an error out, and when errors themselves flood, the newest survive: a full
// error queue gives up its oldest error, a full queue of other events refuses the new one. Every
// loss is counted by severity and component until the writer takes the counts (take_saturation)
// and reports them as a diagnostic of their own.
//
// Thread-safe: any thread may enqueue; one mutex guards the queues and is held only for queue
// and counter updates. The writer's wake-up signal has its own small lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/event.h"

namespace orvex::diagnostics {

/// What became of an event offered to the bus.
enum class EnqueueOutcome {
  Accepted,        ///< appended to its queue
  Dropped,         ///< lost: its queue was full (emit also answers this for a refused input)
  ReplacedOldest,  ///< an error appended after the oldest queued error was removed and lost
};

/// The losses since the last report: their number and their count per "{severity}/{component}".
struct BusSaturation {
  std::uint64_t dropped = 0;
  std::map<std::string, std::uint64_t> by_severity_component;

  bool operator==(const BusSaturation&) const = default;

  /// The losses `events` would be, counted as the bus counts them.
  static BusSaturation of(const std::vector<DiagnosticEvent>& events);
};

class DiagnosticBus {
 public:
  static constexpr std::size_t kErrorCapacity = 2048;
  static constexpr std::size_t kOtherCapacity = 8192;

  DiagnosticBus() = default;
  DiagnosticBus(const DiagnosticBus&) = delete;
  DiagnosticBus& operator=(const DiagnosticBus&) = delete;

  /// Queues `event` (errors in the error queue, the rest in the other queue), counts a loss,
  /// and signals the writer whatever became of it. Never waits for anything but the queue lock.
  EnqueueOutcome enqueue(DiagnosticEvent event);

  /// Removes up to `max` waiting events, all errors before any other event, and returns them
  /// sorted by timestamp text (ties in the order taken). Empty when none wait.
  std::vector<DiagnosticEvent> drain(std::size_t max);

  /// The number of events waiting, errors and others together.
  std::size_t depth() const;

  /// The losses since the last call, resetting them; nullopt when nothing was lost.
  std::optional<BusSaturation> take_saturation();

  /// Adds losses that happened after the bus (a batch the journal refused) or a report that
  /// could not be delivered, so that the next take_saturation reports them.
  void add_losses(const BusSaturation& losses);

  /// Returns true as soon as an event has been offered since the previous wait (a signal given
  /// while nobody waited is kept for the next wait), false when `timeout` passed without one.
  bool wait_for_work(std::chrono::milliseconds timeout);

  /// Events accepted into a queue since the bus was made (losses not counted).
  std::uint64_t enqueued() const { return enqueued_.load(std::memory_order_relaxed); }

  /// The two queue limits together: what a status report shows as the capacity.
  static constexpr std::size_t capacity() { return kErrorCapacity + kOtherCapacity; }

 private:
  // Counts one lost event (caller holds mutex_).
  void count_loss(const DiagnosticEvent& event);
  void signal();

  mutable std::mutex mutex_;
  std::deque<DiagnosticEvent> errors_;
  std::deque<DiagnosticEvent> others_;
  std::uint64_t dropped_ = 0;
  std::map<std::string, std::uint64_t> by_severity_component_;

  std::atomic<std::uint64_t> enqueued_{0};

  std::mutex signal_mutex_;
  std::condition_variable signal_cv_;
  bool signalled_ = false;
};

}  // namespace orvex::diagnostics
