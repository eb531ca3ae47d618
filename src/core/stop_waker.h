// Lets a poll() loop wake up when a std::stop_token is triggered: an eventfd that a stop
// callback makes readable. Used by the child-process helpers and the line reader; one object
// per wait, owned by the waiting thread.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <optional>
#include <stop_token>

namespace orvex::detail {

class StopWaker {
 public:
  explicit StopWaker(const std::stop_token& stop) : stop_(stop) {
    if (!stop.stop_possible()) return;
    fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_ >= 0) callback_.emplace(stop, Notify{fd_});
  }
  ~StopWaker() {
    callback_.reset();  // waits for a running callback before the descriptor goes
    if (fd_ >= 0) close(fd_);
  }
  StopWaker(const StopWaker&) = delete;
  StopWaker& operator=(const StopWaker&) = delete;

  bool stopped() const { return stop_.stop_requested(); }

  /// The pollfd to add to a poll set, or an entry with fd -1 (ignored by poll) when no stop can
  /// come or no eventfd could be made. In that last case callers also poll with a short timeout.
  pollfd entry() const { return pollfd{fd_, POLLIN, 0}; }
  bool needs_timer() const { return fd_ < 0 && stop_.stop_possible(); }

 private:
  struct Notify {
    int fd;
    void operator()() const noexcept {
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = write(fd, &one, sizeof one);
    }
  };
  std::stop_token stop_;
  int fd_ = -1;
  std::optional<std::stop_callback<Notify>> callback_;
};

/// Milliseconds until `deadline` for poll(), rounded up, or -1 without a deadline; capped so
/// that a stop without an eventfd is still noticed (cap_ms, or no cap when cap_ms < 0).
inline int poll_timeout(std::optional<std::chrono::steady_clock::time_point> deadline, int cap_ms = -1) {
  long long ms = -1;
  if (deadline) {
    auto left = *deadline - std::chrono::steady_clock::now();
    ms = left.count() <= 0 ? 0 : std::chrono::ceil<std::chrono::milliseconds>(left).count();
    if (ms > INT_MAX) ms = INT_MAX;
  }
  if (cap_ms >= 0 && (ms < 0 || ms > cap_ms)) ms = cap_ms;
  return static_cast<int>(ms);
}

}  // namespace orvex::detail
