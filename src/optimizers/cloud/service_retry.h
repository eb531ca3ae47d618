// How a follower of a run at a hosted service rides out the service's passing faults: which
// failures are passing (a refused, reset or dropped connection, a time-out, and the answers 408,
// 429, 500, 502, 503 and 504), the growing waits between tries (the service's Retry-After
// honoured), and the bound past which a spell of failures in a row is given up. One policy
// serves every family that follows a run over HTTP; a failure of any other kind is no passing
// fault and ends the follower's work at once. Plain values and functions; a FailureSpell belongs
// to the one thread that follows its run.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace orvex::optimizers::cloud {

struct RetryPolicy {
  /// The wait after the first failure of a spell; each further failure doubles it.
  std::chrono::milliseconds first_wait{1000};
  /// The longest wait between two tries (a Retry-After may ask for more, up to the bound).
  std::chrono::milliseconds longest_wait{10'000};
  /// How long failures in a row are borne before the follower gives up.
  std::chrono::milliseconds give_up_after{std::chrono::minutes(5)};
  /// How often a cancel is sent before it counts as unconfirmed, and the limit of each try.
  int cancel_tries = 3;
  std::chrono::milliseconds cancel_limit{20'000};
};

/// Whether `error` is a passing fault of a service: a transport failure that is not the caller's
/// own (connection refused, reset or dropped, a name that did not resolve, a time-out, a body
/// that broke off), or an answer 408, 429, 500, 502, 503 or 504 (held as a ServiceRefusal). A
/// request the caller cancelled, TLS and size failures, other answers and everything a reply's
/// content is refused for are not.
bool is_passing_fault(const Error& error);

/// Whether the status is one a service gives for a passing fault (408, 429, 500, 502-504).
bool is_passing_status(int status);

/// The wait a refusal's Retry-After asks for: a number of seconds, or an HTTP date from now
/// (none for a date past, or a value that is neither).
std::optional<std::chrono::milliseconds> retry_after_wait(std::string_view value,
                                                          std::chrono::system_clock::time_point now);

/// A spell of failures in a row of one follower, from its first failure until an answer.
class FailureSpell {
 public:
  explicit FailureSpell(RetryPolicy policy = {}) : policy_(policy) {}

  /// Notes a passing failure and answers the wait before the next try: the doubled wait (at
  /// most longest_wait), or the longer wait the service's Retry-After asks for, never past the
  /// bound; nothing once the spell has lasted give_up_after (the follower gives up).
  std::optional<std::chrono::milliseconds> failed(const Error& error);
  /// An answer came: the spell is over.
  void answered();

  bool active() const { return failures_ > 0; }
  int failures() const { return failures_; }
  /// When the spell began, on the wall clock (for the user) and the steady one.
  std::chrono::system_clock::time_point since() const { return since_wall_; }
  /// The last failure's text, causes included.
  const std::string& last_failure() const { return last_; }
  const RetryPolicy& policy() const { return policy_; }

 private:
  RetryPolicy policy_;
  int failures_ = 0;
  std::chrono::steady_clock::time_point since_;
  std::chrono::system_clock::time_point since_wall_;
  std::chrono::milliseconds next_{0};
  std::string last_;
};

/// What became of a cancel sent to a service.
struct CancelOutcome {
  bool confirmed = false;
  int tries = 0;
  /// The last failure (its text, causes included, and itself) when the cancel was not confirmed.
  std::optional<std::string> failure;
  std::exception_ptr error;
};

/// Sends a cancel with `send` (which throws when the service did not take it) until it is taken:
/// a passing fault is tried again after a growing wait, up to policy.cancel_tries in all; any
/// other failure is final at once.
CancelOutcome send_cancel(const std::function<void()>& send, const RetryPolicy& policy);

/// "14:02:11 UTC": how the user is told since when a service has not answered.
std::string wall_time_text(std::chrono::system_clock::time_point at);

/// "5 min", "20 s", "1.5 s": a span as the user reads it.
std::string span_text(std::chrono::milliseconds span);

}  // namespace orvex::optimizers::cloud
