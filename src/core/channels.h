// Channels that carry values between threads: Channel<T> (many senders, one receiver, bounded or
// unbounded), Broadcast<T> (every receiver sees every value, within a capacity), Oneshot<T> (one
// value, once) and Watch<T> (the latest value and a way to wait for the next change).
//
// Each channel is made by a static factory that returns a {Sender, Receiver} pair. A channel
// closes for its receivers when every sender handle is gone, and for its senders when every
// receiver handle is gone; values already queued are still delivered after the senders go.
//
// A default-constructed or moved-from handle is empty: assigning to it is all it allows.
//
// Thread safety: every operation locks the channel's shared state, so different handles of one
// channel may be used from any threads at once. A single handle object is meant for one thread
// at a time (a Broadcast or Watch receiver keeps its read position in the handle itself).
// Blocking receives take an optional std::stop_token and, in the *_until/_for forms, a deadline
// on the steady clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "core/cancellation.h"
#include "core/error.h"

namespace orvex {

/// Marker of a receive on a channel whose senders are all gone without a value. The page
/// boundary turns it into the code "cancelled".
struct ChannelClosed {};

/// How a receive ended.
enum class RecvStatus {
  value,      // a value was received (for Watch::changed: a change was seen)
  closed,     // every sender is gone and nothing is left to receive
  empty,      // try_recv only: nothing there right now
  timed_out,  // the deadline passed
  stopped,    // the stop token was triggered
  lagged,     // Broadcast only: the receiver fell behind; missed() values were skipped
};

/// The result of a receive: a value or the reason there is none.
template <class T>
class Recv {
 public:
  static Recv of(T value) {
    Recv r(RecvStatus::value);
    r.value_.emplace(std::move(value));
    return r;
  }
  static Recv none(RecvStatus status, std::uint64_t missed = 0) {
    Recv r(status);
    r.missed_ = missed;
    return r;
  }

  RecvStatus status() const { return status_; }
  bool has_value() const { return status_ == RecvStatus::value; }
  explicit operator bool() const { return has_value(); }

  /// The received value; only valid when has_value().
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return &*value_; }

  /// For a lagged result, how many values the receiver missed; otherwise 0.
  std::uint64_t missed() const { return missed_; }

  /// Returns the value, or throws an Error naming why there is none: ChannelClosed "channel
  /// closed", TimedOut "channel receive timed out", Cancelled "channel receive cancelled",
  /// "channel empty", or "receiver lagged behind by N values".
  T take() && {
    switch (status_) {
      case RecvStatus::value: return std::move(*value_);
      case RecvStatus::closed: throw Error::typed(ChannelClosed{}, "channel closed");
      case RecvStatus::timed_out: throw Error::typed(TimedOut{}, "channel receive timed out");
      case RecvStatus::stopped: throw Error::typed(Cancelled{}, "channel receive cancelled");
      case RecvStatus::empty: throw Error("channel empty");
      case RecvStatus::lagged: break;
    }
    throw Error("receiver lagged behind by " + std::to_string(missed_) + " values");
  }

 private:
  explicit Recv(RecvStatus status) : status_(status) {}
  RecvStatus status_;
  std::optional<T> value_;
  std::uint64_t missed_ = 0;
};

namespace channel_detail {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

/// Waits until `ready()` holds, the deadline passes or a stop is requested. Returns value when
/// ready (even if a stop arrived at the same time), else timed_out or stopped.
template <class Pred>
RecvStatus wait(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                const std::stop_token& stop, Deadline deadline, Pred ready) {
  bool ok = deadline ? cv.wait_until(lock, stop, *deadline, ready) : cv.wait(lock, stop, ready);
  if (ok) return RecvStatus::value;
  return stop.stop_requested() ? RecvStatus::stopped : RecvStatus::timed_out;
}

/// Shared ownership of a channel's state with a per-side handle count: copies count, moves do
/// not, and `on_last` runs (under the state's lock) when the last handle of a side goes away.
template <class State, std::size_t State::*Count, void (*OnLast)(State&)>
class Handle {
 public:
  Handle() = default;
  explicit Handle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  Handle(const Handle& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++((*state_).*Count);
    }
  }
  Handle(Handle&& other) noexcept = default;
  Handle& operator=(Handle other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Handle() { release(); }

  State* operator->() const { return state_.get(); }
  const std::shared_ptr<State>& ptr() const { return state_; }
  explicit operator bool() const { return state_ != nullptr; }

  void release() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (--((*state_).*Count) == 0) OnLast(*state_);
    }
    state_.reset();
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace channel_detail

// ---------------------------------------------------------------------------------------------

/// A queue with any number of senders and one receiver.
template <class T>
class Channel {
  struct State {
    std::mutex mutex;
    std::condition_variable_any readable;  // a value arrived or the senders are gone
    std::condition_variable_any writable;  // room appeared or the receiver is gone
    std::deque<T> queue;
    std::size_t capacity = 0;  // 0: unbounded
    std::size_t senders = 1;
    std::size_t receivers = 1;
    bool closed = false;  // the receiver is gone or refused further values
  };
  static void senders_gone(State& s) { s.readable.notify_all(); }
  static void receiver_gone(State& s) {
    s.closed = true;
    s.queue.clear();
    s.writable.notify_all();
  }

 public:
  /// A sending handle. Copies are further senders; the channel closes when all are gone.
  class Sender {
   public:
    Sender() = default;

    /// Queues `value`, waiting for room when the channel is bounded and full. Returns false
    /// (dropping the value) when the receiver is gone or `stop` was requested while waiting.
    bool send(T value, std::stop_token stop = {}) const {
      std::unique_lock lock(h_->mutex);
      auto room = [&] { return h_->closed || h_->capacity == 0 || h_->queue.size() < h_->capacity; };
      if (channel_detail::wait(h_->writable, lock, stop, std::nullopt, room) != RecvStatus::value) return false;
      if (h_->closed) return false;
      h_->queue.push_back(std::move(value));
      h_->readable.notify_one();
      return true;
    }

    /// Queues `value` without waiting. Returns false (leaving `value` untouched) when the
    /// channel is full or the receiver is gone; is_closed() tells which.
    bool try_send(T& value) const {
      std::lock_guard lock(h_->mutex);
      if (h_->closed || (h_->capacity != 0 && h_->queue.size() >= h_->capacity)) return false;
      h_->queue.push_back(std::move(value));
      h_->readable.notify_one();
      return true;
    }

    /// True when the receiver is gone (or closed the channel).
    bool is_closed() const {
      std::lock_guard lock(h_->mutex);
      return h_->closed;
    }

   private:
    friend class Channel;
    explicit Sender(std::shared_ptr<State> s) : h_(std::move(s)) {}
    channel_detail::Handle<State, &State::senders, &Channel::senders_gone> h_;
  };

  /// The receiving handle (move-only).
  class Receiver {
   public:
    Receiver() = default;

    /// Waits for the next value. Returns closed once every sender is gone and the queue is
    /// drained, stopped when `stop` was requested first.
    Recv<T> recv(std::stop_token stop = {}) { return receive(stop, std::nullopt); }
    Recv<T> recv_until(channel_detail::Clock::time_point deadline, std::stop_token stop = {}) {
      return receive(stop, deadline);
    }
    template <class Rep, class Period>
    Recv<T> recv_for(std::chrono::duration<Rep, Period> timeout, std::stop_token stop = {}) {
      return receive(stop, channel_detail::Clock::now() + timeout);
    }

    /// The next value if one is queued; otherwise empty (or closed).
    Recv<T> try_recv() {
      std::lock_guard lock(h_->mutex);
      return pop_locked();
    }

    /// Refuses further sends; values already queued can still be received.
    void close() {
      std::lock_guard lock(h_->mutex);
      h_->closed = true;
      h_->writable.notify_all();
    }

   private:
    friend class Channel;
    explicit Receiver(std::shared_ptr<State> s) : h_(std::move(s)) {}
    Receiver(const Receiver&) = delete;

    Recv<T> receive(const std::stop_token& stop, channel_detail::Deadline deadline) {
      std::unique_lock lock(h_->mutex);
      auto ready = [&] { return !h_->queue.empty() || h_->senders == 0; };
      RecvStatus st = channel_detail::wait(h_->readable, lock, stop, deadline, ready);
      if (st != RecvStatus::value) return Recv<T>::none(st);
      return pop_locked();
    }
    Recv<T> pop_locked() {
      if (h_->queue.empty()) return Recv<T>::none(h_->senders == 0 ? RecvStatus::closed : RecvStatus::empty);
      Recv<T> r = Recv<T>::of(std::move(h_->queue.front()));
      h_->queue.pop_front();
      h_->writable.notify_one();
      return r;
    }

    channel_detail::Handle<State, &State::receivers, &Channel::receiver_gone> h_;

   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
  };

  /// A channel holding at most `capacity` (at least 1) values; senders wait for room.
  static std::pair<Sender, Receiver> bounded(std::size_t capacity) {
    auto s = std::make_shared<State>();
    s->capacity = capacity == 0 ? 1 : capacity;
    return {Sender(s), Receiver(s)};
  }
  /// A channel without a limit; sends never wait.
  static std::pair<Sender, Receiver> unbounded() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }
};

// ---------------------------------------------------------------------------------------------

/// A channel whose every receiver sees every value sent after it subscribed. It keeps the last
/// `capacity` values; a receiver that falls further behind gets one lagged result telling how
/// many values it missed, and then continues with the oldest value still kept. T is copied
/// once per receiver.
template <class T>
class Broadcast {
  struct State {
    std::mutex mutex;
    std::condition_variable_any readable;
    std::deque<T> buffer;    // values with sequence numbers [head, tail)
    std::uint64_t head = 0;  // sequence number of buffer.front()
    std::uint64_t tail = 0;  // sequence number of the next value sent
    std::size_t capacity = 1;
    std::size_t senders = 1;
    std::size_t receivers = 1;
  };
  static void senders_gone(State& s) { s.readable.notify_all(); }
  static void receivers_gone(State& s) {
    s.head = s.tail;  // nobody can read them any more
    s.buffer.clear();
  }

 public:
  class Receiver;

  /// A sending handle. Copies are further senders; receivers see the channel closed when all
  /// are gone.
  class Sender {
   public:
    Sender() = default;

    /// Sends `value` to every current receiver. Returns how many receivers there are; with
    /// none the value is dropped.
    std::size_t send(T value) const {
      std::lock_guard lock(h_->mutex);
      if (h_->receivers == 0) return 0;
      h_->buffer.push_back(std::move(value));
      ++h_->tail;
      if (h_->buffer.size() > h_->capacity) {
        h_->buffer.pop_front();
        ++h_->head;
      }
      h_->readable.notify_all();
      return h_->receivers;
    }

    /// A new receiver that sees the values sent from now on.
    Receiver subscribe() const {
      std::lock_guard lock(h_->mutex);
      ++h_->receivers;
      return Receiver(h_.ptr(), h_->tail);
    }

    std::size_t receiver_count() const {
      std::lock_guard lock(h_->mutex);
      return h_->receivers;
    }

   private:
    friend class Broadcast;
    explicit Sender(std::shared_ptr<State> s) : h_(std::move(s)) {}
    channel_detail::Handle<State, &State::senders, &Broadcast::senders_gone> h_;
  };

  /// A receiving handle with its own read position. A copy starts at the same position.
  class Receiver {
   public:
    Receiver() = default;

    /// The next value, a lagged result, or closed once the senders are gone and every kept
    /// value has been read.
    Recv<T> recv(std::stop_token stop = {}) { return receive(stop, std::nullopt); }
    Recv<T> recv_until(channel_detail::Clock::time_point deadline, std::stop_token stop = {}) {
      return receive(stop, deadline);
    }
    template <class Rep, class Period>
    Recv<T> recv_for(std::chrono::duration<Rep, Period> timeout, std::stop_token stop = {}) {
      return receive(stop, channel_detail::Clock::now() + timeout);
    }
    Recv<T> try_recv() {
      std::lock_guard lock(h_->mutex);
      return next_locked();
    }

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<State> s, std::uint64_t next) : h_(std::move(s)), next_(next) {}

    Recv<T> receive(const std::stop_token& stop, channel_detail::Deadline deadline) {
      std::unique_lock lock(h_->mutex);
      auto ready = [&] { return next_ < h_->tail || h_->senders == 0; };
      RecvStatus st = channel_detail::wait(h_->readable, lock, stop, deadline, ready);
      if (st != RecvStatus::value) return Recv<T>::none(st);
      return next_locked();
    }
    Recv<T> next_locked() {
      if (next_ < h_->head) {
        std::uint64_t missed = h_->head - next_;
        next_ = h_->head;
        return Recv<T>::none(RecvStatus::lagged, missed);
      }
      if (next_ < h_->tail) return Recv<T>::of(h_->buffer[next_++ - h_->head]);
      return Recv<T>::none(h_->senders == 0 ? RecvStatus::closed : RecvStatus::empty);
    }

    channel_detail::Handle<State, &State::receivers, &Broadcast::receivers_gone> h_;
    std::uint64_t next_ = 0;
  };

  /// A channel keeping the last `capacity` (at least 1) values for lagging receivers.
  static std::pair<Sender, Receiver> create(std::size_t capacity) {
    auto s = std::make_shared<State>();
    s->capacity = capacity == 0 ? 1 : capacity;
    return {Sender(s), Receiver(s, 0)};
  }
};

// ---------------------------------------------------------------------------------------------

/// A channel for exactly one value. When the sender goes away without sending, the receiver
/// gets closed, which Recv::take() reports as ChannelClosed "channel closed".
template <class T>
class Oneshot {
  struct State {
    std::mutex mutex;
    std::condition_variable_any done;
    std::optional<T> value;
    bool sent = false;
    std::size_t senders = 1;
    std::size_t receivers = 1;
  };
  static void sender_gone(State& s) { s.done.notify_all(); }
  static void receiver_gone(State& s) { s.value.reset(); }

 public:
  /// The sending handle (move-only).
  class Sender {
   public:
    Sender() = default;
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) noexcept = default;

    /// Delivers `value`. Returns false when a value was already sent or the receiver is gone.
    bool send(T value) {
      if (!h_) return false;
      std::lock_guard lock(h_->mutex);
      if (h_->sent || h_->receivers == 0) return false;
      h_->sent = true;
      h_->value.emplace(std::move(value));
      h_->done.notify_all();
      return true;
    }
    bool is_closed() const {
      std::lock_guard lock(h_->mutex);
      return h_->receivers == 0;
    }

   private:
    friend class Oneshot;
    explicit Sender(std::shared_ptr<State> s) : h_(std::move(s)) {}
    Sender(const Sender&) = delete;
    channel_detail::Handle<State, &State::senders, &Oneshot::sender_gone> h_;
  };

  /// The receiving handle (move-only). The value can be taken once; later receives say closed.
  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;

    Recv<T> recv(std::stop_token stop = {}) { return receive(stop, std::nullopt); }
    Recv<T> recv_until(channel_detail::Clock::time_point deadline, std::stop_token stop = {}) {
      return receive(stop, deadline);
    }
    template <class Rep, class Period>
    Recv<T> recv_for(std::chrono::duration<Rep, Period> timeout, std::stop_token stop = {}) {
      return receive(stop, channel_detail::Clock::now() + timeout);
    }
    Recv<T> try_recv() {
      std::lock_guard lock(h_->mutex);
      return take_locked();
    }

   private:
    friend class Oneshot;
    explicit Receiver(std::shared_ptr<State> s) : h_(std::move(s)) {}
    Receiver(const Receiver&) = delete;

    Recv<T> receive(const std::stop_token& stop, channel_detail::Deadline deadline) {
      std::unique_lock lock(h_->mutex);
      auto ready = [&] { return h_->sent || h_->senders == 0; };
      RecvStatus st = channel_detail::wait(h_->done, lock, stop, deadline, ready);
      if (st != RecvStatus::value) return Recv<T>::none(st);
      return take_locked();
    }
    Recv<T> take_locked() {
      if (h_->value) {
        Recv<T> r = Recv<T>::of(std::move(*h_->value));
        h_->value.reset();
        return r;
      }
      return Recv<T>::none(h_->sent || h_->senders == 0 ? RecvStatus::closed : RecvStatus::empty);
    }

    channel_detail::Handle<State, &State::receivers, &Oneshot::receiver_gone> h_;
  };

  static std::pair<Sender, Receiver> create() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }
};

// ---------------------------------------------------------------------------------------------

/// A single value that one sender updates and any number of receivers read. Receivers read the
/// latest value at any time and can wait for the next change; intermediate values may be
/// skipped. T is copied out on every read.
template <class T>
class Watch {
  struct State {
    std::mutex mutex;
    std::condition_variable_any changed;
    T value;
    std::uint64_t version = 0;
    std::size_t senders = 1;
    std::size_t receivers = 1;
    explicit State(T v) : value(std::move(v)) {}
  };
  static void sender_gone(State& s) { s.changed.notify_all(); }
  static void receivers_gone(State&) {}

 public:
  class Receiver;

  /// The sending handle (move-only). When it goes away, receivers see closed.
  class Sender {
   public:
    Sender() = default;
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) noexcept = default;

    /// Replaces the value and wakes the receivers waiting for a change.
    void send(T value) {
      modify([&](T& v) { v = std::move(value); });
    }
    /// Changes the value in place under the channel's lock (keep `edit` short).
    template <class F>
    void modify(F&& edit) {
      std::lock_guard lock(h_->mutex);
      std::forward<F>(edit)(h_->value);
      ++h_->version;
      h_->changed.notify_all();
    }
    T borrow() const {
      std::lock_guard lock(h_->mutex);
      return h_->value;
    }
    /// A receiver that counts the current value as seen.
    Receiver subscribe() const {
      std::lock_guard lock(h_->mutex);
      ++h_->receivers;
      return Receiver(h_.ptr(), h_->version);
    }
    std::size_t receiver_count() const {
      std::lock_guard lock(h_->mutex);
      return h_->receivers;
    }

   private:
    friend class Watch;
    explicit Sender(std::shared_ptr<State> s) : h_(std::move(s)) {}
    Sender(const Sender&) = delete;
    channel_detail::Handle<State, &State::senders, &Watch::sender_gone> h_;
  };

  /// A reading handle. A copy remembers the same last-seen version.
  class Receiver {
   public:
    Receiver() = default;

    /// The latest value (does not mark it seen).
    T borrow() const {
      std::lock_guard lock(h_->mutex);
      return h_->value;
    }
    /// The latest value, marked seen.
    T borrow_and_update() {
      std::lock_guard lock(h_->mutex);
      seen_ = h_->version;
      return h_->value;
    }
    /// True when a value was sent since this receiver last marked one seen.
    bool has_changed() const {
      std::lock_guard lock(h_->mutex);
      return h_->version != seen_;
    }

    /// Waits for a value not yet seen and marks it seen. Returns value on a change, closed
    /// when the sender is gone without an unseen change, or timed_out / stopped.
    RecvStatus changed(std::stop_token stop = {}) { return wait_change(stop, std::nullopt); }
    RecvStatus changed_until(channel_detail::Clock::time_point deadline, std::stop_token stop = {}) {
      return wait_change(stop, deadline);
    }
    template <class Rep, class Period>
    RecvStatus changed_for(std::chrono::duration<Rep, Period> timeout, std::stop_token stop = {}) {
      return wait_change(stop, channel_detail::Clock::now() + timeout);
    }

   private:
    friend class Watch;
    Receiver(std::shared_ptr<State> s, std::uint64_t seen) : h_(std::move(s)), seen_(seen) {}

    RecvStatus wait_change(const std::stop_token& stop, channel_detail::Deadline deadline) {
      std::unique_lock lock(h_->mutex);
      auto ready = [&] { return h_->version != seen_ || h_->senders == 0; };
      RecvStatus st = channel_detail::wait(h_->changed, lock, stop, deadline, ready);
      if (st != RecvStatus::value) return st;
      if (h_->version == seen_) return RecvStatus::closed;
      seen_ = h_->version;
      return RecvStatus::value;
    }

    channel_detail::Handle<State, &State::receivers, &Watch::receivers_gone> h_;
    std::uint64_t seen_ = 0;
  };

  /// A watch holding `initial`, counted as already seen by the first receiver.
  static std::pair<Sender, Receiver> create(T initial) {
    auto s = std::make_shared<State>(std::move(initial));
    return {Sender(s), Receiver(s, 0)};
  }
};

}  // namespace orvex
