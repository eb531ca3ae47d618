/*
 * Holds diagnostics in two bounded queues until the writer drains them, and counts what is lost.
 * Reporters call enqueue, which updates a queue or the loss counts and then raises the signal that
 * wait_for_work waits on. The queue lock and the signal lock are never held together, so they
 * cannot deadlock against each other.
 */
#include "diagnostics/bus.h"

#include <algorithm>
#include <limits>

namespace orvex::diagnostics {

namespace {

// Adds, stopping at the largest value instead of wrapping.
void add_to(std::uint64_t& count, std::uint64_t n) {
  // Compares with the room left, since the sum itself could wrap: at 1 below the maximum, adding 5
  // gives the maximum.
  count = n > std::numeric_limits<std::uint64_t>::max() - count ? std::numeric_limits<std::uint64_t>::max() : count + n;
}
void add_one(std::uint64_t& count) { add_to(count, 1); }

std::string loss_key(const DiagnosticEvent& event) {
  std::string key(severity_text(event.severity));
  key += '/';
  key += event.component;
  return key;
}

}  // namespace

BusSaturation BusSaturation::of(const std::vector<DiagnosticEvent>& events) {
  BusSaturation out;
  for (const DiagnosticEvent& event : events) {
    add_one(out.dropped);
    add_one(out.by_severity_component[loss_key(event)]);
  }
  return out;
}

void DiagnosticBus::count_loss(const DiagnosticEvent& event) {
  add_one(dropped_);
  add_one(by_severity_component_[loss_key(event)]);
}

EnqueueOutcome DiagnosticBus::enqueue(DiagnosticEvent event) {
  EnqueueOutcome outcome = EnqueueOutcome::Accepted;
  {
    std::lock_guard lock(mutex_);
    if (event.severity == Severity::error) {
      if (errors_.size() >= kErrorCapacity) {
        // The loss key is read from the oldest error, so it must be counted before it is popped.
        count_loss(errors_.front());
        errors_.pop_front();
        outcome = EnqueueOutcome::ReplacedOldest;
      }
      errors_.push_back(std::move(event));
    } else if (others_.size() < kOtherCapacity) {
      others_.push_back(std::move(event));
    } else {
      count_loss(event);
      outcome = EnqueueOutcome::Dropped;
    }
  }
  // A replacement counts as enqueued too, because the new error did enter the queue.
  if (outcome != EnqueueOutcome::Dropped) enqueued_.fetch_add(1, std::memory_order_relaxed);
  signal();
  return outcome;
}

std::vector<DiagnosticEvent> DiagnosticBus::drain(std::size_t max) {
  std::vector<DiagnosticEvent> taken;
  {
    std::lock_guard lock(mutex_);
    // Bounded by what waits, so a huge `max` does not reserve huge memory.
    taken.reserve(std::min(max, errors_.size() + others_.size()));
    for (std::deque<DiagnosticEvent>* queue : {&errors_, &others_}) {
      while (taken.size() < max && !queue->empty()) {
        taken.push_back(std::move(queue->front()));
        queue->pop_front();
      }
    }
  }
  // Sorted after the lock is released, so reporters do not wait for it. The order holds within one
  // batch only; a later batch may contain earlier timestamps.
  std::stable_sort(taken.begin(), taken.end(),
                   [](const DiagnosticEvent& a, const DiagnosticEvent& b) { return a.timestamp < b.timestamp; });
  return taken;
}

std::size_t DiagnosticBus::depth() const {
  std::lock_guard lock(mutex_);
  return errors_.size() + others_.size();
}

std::optional<BusSaturation> DiagnosticBus::take_saturation() {
  std::lock_guard lock(mutex_);
  if (dropped_ == 0) return std::nullopt;
  BusSaturation report{dropped_, std::move(by_severity_component_)};
  dropped_ = 0;
  // A moved-from map has unspecified contents, so it is emptied explicitly.
  by_severity_component_.clear();
  return report;
}

void DiagnosticBus::add_losses(const BusSaturation& losses) {
  std::lock_guard lock(mutex_);
  add_to(dropped_, losses.dropped);
  for (const auto& [key, count] : losses.by_severity_component) add_to(by_severity_component_[key], count);
}

void DiagnosticBus::signal() {
  {
    std::lock_guard lock(signal_mutex_);
    // A wake-up still pending serves this event too; waking the writer again would only cost
    // the reporter a system call.
    if (signalled_) return;
    signalled_ = true;
  }
  signal_cv_.notify_one();
}

bool DiagnosticBus::wait_for_work(std::chrono::milliseconds timeout) {
  std::unique_lock lock(signal_mutex_);
  const bool signalled = signal_cv_.wait_for(lock, timeout, [this] { return signalled_; });
  // One true can stand for many events, because signal() merges those that arrive before the wait.
  signalled_ = false;
  return signalled;
}

}  // namespace orvex::diagnostics
