// The cancel switch of a run worker that runs inside the application: a boolean flag with one
// sending side (kept by the optimizer service under the run id) and one receiving side (kept
// by the worker). Sending true asks the worker to stop; a send tells whether the worker still
// holds its side, and a worker can tell when the sending side is gone. Both sides may be used
// from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <utility>

namespace orvex::optimizers {

namespace detail {
struct SwitchState;
}

/// The worker's side.
class CancelReceiver {
 public:
  CancelReceiver() = default;
  explicit CancelReceiver(std::shared_ptr<detail::SwitchState> state) : state_(std::move(state)) {}
  CancelReceiver(CancelReceiver&&) noexcept = default;
  CancelReceiver& operator=(CancelReceiver&&) noexcept;
  ~CancelReceiver();

  /// The flag's value: true once a stop was asked.
  bool cancelled() const;
  /// Whether the sending side is gone (replaced or removed), so the flag can no longer change.
  bool closed() const;
  /// Waits until the flag changes, the sending side goes, or `timeout` passes; answers the flag.
  bool wait_for(std::chrono::milliseconds timeout) const;
  /// Requested the first time the flag turns true: ends a request the worker waits on.
  std::stop_token stop_token() const;

 private:
  std::shared_ptr<detail::SwitchState> state_;
};

/// The service's side.
class CancelSender {
 public:
  CancelSender() = default;
  explicit CancelSender(std::shared_ptr<detail::SwitchState> state) : state_(std::move(state)) {}
  CancelSender(CancelSender&&) noexcept = default;
  CancelSender& operator=(CancelSender&&) noexcept;
  CancelSender(const CancelSender&) = delete;
  CancelSender& operator=(const CancelSender&) = delete;
  ~CancelSender();

  /// Sets the flag and wakes the worker. False, changing nothing, when the receiving side is
  /// gone (the worker has ended).
  bool send(bool value) const;
  /// The flag as last sent (false before any send).
  bool sent() const;
  /// Waits until the receiving side is gone (the worker has ended) or `timeout` passes; answers
  /// whether it is gone. Used without the service's lock on its switches: the wait holds a share
  /// of the switch of its own.
  class Watch {
   public:
    explicit Watch(std::shared_ptr<detail::SwitchState> state) : state_(std::move(state)) {}
    bool wait_receiver_gone(std::chrono::milliseconds timeout) const;

   private:
    std::shared_ptr<detail::SwitchState> state_;
  };
  Watch watch() const { return Watch(state_); }

 private:
  std::shared_ptr<detail::SwitchState> state_;
};

/// A new switch, its flag false.
std::pair<CancelSender, CancelReceiver> make_cancel_switch();

/// Waits `wait`, or less when the switch asks to cancel or `stop` is requested (the
/// application is stopping); true when the switch asks to cancel. A switch whose sending side is
/// gone can no longer change, so the pace is then kept without it.
bool wait_for_cancel(const CancelReceiver& cancel, std::chrono::milliseconds wait, const std::stop_token& stop);

}  // namespace orvex::optimizers
