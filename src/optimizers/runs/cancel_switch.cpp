/*
 * Carries a stop request between two sides that share one mutex-guarded state, which lives until
 * the last holder lets go. Destroying a side, or move-assigning over it, marks it gone and wakes
 * the waiters, so the other side can tell. A send sets the flag under the lock, then wakes
 * waiters; wait_for_cancel builds a cancellable pause on the receiver.
 */
#include "optimizers/runs/cancel_switch.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace orvex::optimizers {

namespace detail {
struct SwitchState {
  std::mutex mutex;
  std::condition_variable changed;
  bool value = false;
  bool sender = true;
  bool receiver = true;
  // One-way, unlike the flag: sending false later clears value, but a token once stopped stays
  // stopped.
  std::stop_source asked;
};
}  // namespace detail

namespace {

void close_receiver(const std::shared_ptr<detail::SwitchState>& state) {
  // A default-constructed or moved-from side holds no state and has nothing to close.
  if (!state) return;
  {
    std::lock_guard lock(state->mutex);
    state->receiver = false;
  }
  state->changed.notify_all();
}

void close_sender(const std::shared_ptr<detail::SwitchState>& state) {
  if (!state) return;
  {
    std::lock_guard lock(state->mutex);
    state->sender = false;
  }
  state->changed.notify_all();
}

}  // namespace

CancelReceiver& CancelReceiver::operator=(CancelReceiver&& other) noexcept {
  if (this != &other) {
    close_receiver(state_);
    state_ = std::move(other.state_);
  }
  return *this;
}

CancelReceiver::~CancelReceiver() { close_receiver(state_); }

bool CancelReceiver::cancelled() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->value;
}

bool CancelReceiver::closed() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return !state_->sender;
}

bool CancelReceiver::wait_for(std::chrono::milliseconds timeout) const {
  if (!state_) return false;
  std::unique_lock lock(state_->mutex);
  const bool before = state_->value;
  // Compares with the flag at entry, so a flag already true does not end the wait early; callers
  // check cancelled() first.
  state_->changed.wait_for(lock, timeout, [&] { return state_->value != before || !state_->sender; });
  return state_->value;
}

std::stop_token CancelReceiver::stop_token() const { return state_ ? state_->asked.get_token() : std::stop_token(); }

CancelSender& CancelSender::operator=(CancelSender&& other) noexcept {
  if (this != &other) {
    close_sender(state_);
    state_ = std::move(other.state_);
  }
  return *this;
}

CancelSender::~CancelSender() { close_sender(state_); }

bool CancelSender::send(bool value) const {
  if (!state_) return false;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver) return false;
    state_->value = value;
  }
  // Outside the lock, because stop callbacks run on this thread and would deadlock if they read
  // the switch.
  if (value) state_->asked.request_stop();
  state_->changed.notify_all();
  return true;
}

bool CancelSender::sent() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->value;
}

bool CancelSender::Watch::wait_receiver_gone(std::chrono::milliseconds timeout) const {
  if (!state_) return true;
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return !state_->receiver; });
}

std::pair<CancelSender, CancelReceiver> make_cancel_switch() {
  auto state = std::make_shared<detail::SwitchState>();
  return {CancelSender(state), CancelReceiver(state)};
}

// With nothing asked, a 120 ms wait runs in slices of about 50, 50 and 20 ms. The flag is read
// before the deadline, so a cancel during the last slice still counts.
bool wait_for_cancel(const CancelReceiver& cancel, std::chrono::milliseconds wait, const std::stop_token& stop) {
  using Steady = std::chrono::steady_clock;
  const auto deadline = Steady::now() + wait;
  for (;;) {
    if (cancel.cancelled()) return true;
    const auto now = Steady::now();
    if (stop.stop_requested() || now >= deadline) return false;
    // Short slices, so that the application's stop is seen soon.
    const auto slice = std::min<Steady::duration>(deadline - now, std::chrono::milliseconds(50));
    // With the sender gone wait_for returns at once, and the loop would spin; sleeping keeps the
    // pace.
    if (cancel.closed()) {
      std::this_thread::sleep_for(slice);
    } else if (cancel.wait_for(std::chrono::ceil<std::chrono::milliseconds>(slice))) {
      return true;
    }
  }
}

}  // namespace orvex::optimizers
