/*
 * Sleeps are turned into absolute deadlines and handed to wait_until, which blocks either on the
 * system's steady clock or on time held in memory. In the second case one mutex guards both times
 * and the pending deadlines. One condition variable carries news both ways: waiters announce their
 * deadlines on it, and advance() wakes them on it.
 */
#include "core/clock.h"

#include <algorithm>

namespace orvex {

bool Clock::sleep_for(std::chrono::nanoseconds duration, std::stop_token stop) const {
  const SteadyTime start = steady_now();
  // An "effectively forever" duration must not overflow the deadline.
  const SteadyTime deadline = duration > SteadyTime::max() - start ? SteadyTime::max() : start + duration;
  return wait_until(deadline, std::move(stop));
}

SystemClock& SystemClock::instance() {
  static SystemClock clock;
  return clock;
}

Clock::WallTime SystemClock::now() const { return std::chrono::system_clock::now(); }

Clock::SteadyTime SystemClock::steady_now() const { return std::chrono::steady_clock::now(); }

bool SystemClock::wait_until(SteadyTime deadline, std::stop_token stop) const {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  // Nothing notifies `woken` but a stop request, so the predicate only has to see the deadline.
  woken.wait_until(lock, stop, deadline, [] { return false; });
  // A stop request wins even if the deadline has passed too.
  return !stop.stop_requested();
}

ManualClock::ManualClock(WallTime start) : wall_(start), steady_(SteadyTime{std::chrono::hours{1}}) {}

Clock::WallTime ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

Clock::SteadyTime ManualClock::steady_now() const {
  std::lock_guard lock(mutex_);
  return steady_;
}

bool ManualClock::wait_until(SteadyTime deadline, std::stop_token stop) const {
  std::unique_lock lock(mutex_);
  // A multiset keeps equal deadlines apart, so two threads due at the same instant count as two
  // waiters, and erasing by iterator removes just this thread's entry.
  const auto entry = deadlines_.insert(deadline);
  changed_.notify_all();
  // With steady time at 1 h, a 5 s sleep waits for 1 h 5 s, and an advance of exactly 5 s releases
  // it.
  changed_.wait(lock, stop, [&] { return steady_ >= deadline; });
  deadlines_.erase(entry);
  changed_.notify_all();
  return !stop.stop_requested();
}

void ManualClock::advance(std::chrono::nanoseconds step) {
  {
    std::lock_guard lock(mutex_);
    wall_ += std::chrono::duration_cast<WallTime::duration>(step);
    steady_ += std::chrono::duration_cast<SteadyTime::duration>(step);
  }
  changed_.notify_all();
}

void ManualClock::set_now(WallTime time) {
  std::lock_guard lock(mutex_);
  wall_ = time;
}

std::size_t ManualClock::waiters() const {
  std::lock_guard lock(mutex_);
  return deadlines_.size();
}

bool ManualClock::wait_for_waiters(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return deadlines_.size() >= count; });
}

std::optional<std::chrono::nanoseconds> ManualClock::time_to_next_deadline() const {
  std::lock_guard lock(mutex_);
  if (deadlines_.empty()) return std::nullopt;
  // A due waiter stays listed until its thread runs again, so the difference can be negative and
  // is raised to zero.
  return std::max(std::chrono::nanoseconds{0}, *deadlines_.begin() - steady_);
}

}  // namespace orvex
