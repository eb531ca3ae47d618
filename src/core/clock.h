// The clock that services read the time from and wait on. Production code uses SystemClock;
// tests pass a ManualClock, whose time moves only when the test advances it, so that waits of
// seconds or minutes finish in microseconds. Every wait also ends when its stop token is
// requested, which is how workers are cancelled.
//
// Both clocks are safe to use from several threads at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>

namespace orvex {

class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using SteadyTime = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  /// The wall-clock time, from which timestamps are written.
  virtual WallTime now() const = 0;
  /// A monotonic time for deadlines and measured durations.
  virtual SteadyTime steady_now() const = 0;

  /// Blocks until steady_now() reaches `deadline` or `stop` is requested. Returns false when
  /// `stop` was requested (before or during the wait), true otherwise.
  virtual bool wait_until(SteadyTime deadline, std::stop_token stop = {}) const = 0;

  /// wait_until(steady_now() + duration, stop).
  bool sleep_for(std::chrono::nanoseconds duration, std::stop_token stop = {}) const;
};

/// The operating system's clocks. Stateless; instance() gives a shared object.
class SystemClock final : public Clock {
 public:
  static SystemClock& instance();

  WallTime now() const override;
  SteadyTime steady_now() const override;
  bool wait_until(SteadyTime deadline, std::stop_token stop = {}) const override;
};

/// A clock for tests. Wall and steady time start at fixed values and move only through
/// advance() (both) or set_now() (wall time only); advance() wakes every waiter whose deadline
/// it reaches.
class ManualClock final : public Clock {
 public:
  /// 2025-01-01T00:00:00Z.
  static constexpr WallTime kDefaultStart = WallTime{std::chrono::seconds{1'735'689'600}};

  explicit ManualClock(WallTime start = kDefaultStart);

  WallTime now() const override;
  SteadyTime steady_now() const override;
  bool wait_until(SteadyTime deadline, std::stop_token stop = {}) const override;

  /// Moves both times forward by `step` and wakes the waiters that are due.
  void advance(std::chrono::nanoseconds step);
  /// Sets the wall time alone, as when the system clock is adjusted; waits are not affected.
  void set_now(WallTime time);

  /// The number of threads blocked in wait_until right now.
  std::size_t waiters() const;
  /// Blocks (in real time, at most `timeout`) until at least `count` threads are waiting.
  /// Returns whether they are. Lets a test advance only once a worker has started its wait.
  bool wait_for_waiters(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds{10}) const;
  /// How far the earliest waiter's deadline lies ahead, or nullopt when nobody waits.
  std::optional<std::chrono::nanoseconds> time_to_next_deadline() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  WallTime wall_;
  SteadyTime steady_;
  mutable std::multiset<SteadyTime> deadlines_;
};

}  // namespace orvex
