#include "optimizers/cloud/service_retry.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "core/http_client.h"
#include "core/text.h"
#include "optimizers/cloud/service_request.h"

namespace orvex::optimizers::cloud {

using std::chrono::milliseconds;

bool is_passing_status(int status) {
  return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

bool is_passing_fault(const Error& error) {
  if (const http::TransportError* transport = error.find<http::TransportError>()) {
    using Kind = http::TransportError::Kind;
    switch (transport->kind) {
      case Kind::connect:
      case Kind::resolve:
      case Kind::timeout:
      case Kind::other:
        return true;
      default:
        return false;
    }
  }
  const ServiceRefusal* refusal = error.find<ServiceRefusal>();
  return refusal && is_passing_status(refusal->status);
}

std::optional<milliseconds> retry_after_wait(std::string_view value, std::chrono::system_clock::time_point now) {
  const std::string_view text = trim(value);
  if (text.empty()) return std::nullopt;
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    if (text.size() > 9) return std::chrono::hours(24);  // far past any bound a follower keeps
    return std::chrono::seconds(std::stoll(std::string(text)));
  }
  // An HTTP date: "Wed, 21 Oct 2015 07:28:00 GMT".
  std::tm parts{};
  const std::string owned(text);
  const char* end = strptime(owned.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
  if (!end || *end != '\0') return std::nullopt;
  const auto at = std::chrono::system_clock::from_time_t(timegm(&parts));
  if (at <= now) return std::nullopt;
  return std::chrono::duration_cast<milliseconds>(at - now);
}

std::optional<milliseconds> FailureSpell::failed(const Error& error) {
  const auto now = std::chrono::steady_clock::now();
  last_ = error.chain();
  if (failures_++ == 0) {
    since_ = now;
    since_wall_ = std::chrono::system_clock::now();
    next_ = policy_.first_wait;
  } else {
    next_ = std::min(next_ * 2, policy_.longest_wait);
  }
  const auto borne = std::chrono::duration_cast<milliseconds>(now - since_);
  if (borne >= policy_.give_up_after) return std::nullopt;
  milliseconds wait = next_;
  if (const ServiceRefusal* refusal = error.find<ServiceRefusal>(); refusal && refusal->retry_after) {
    if (auto asked = retry_after_wait(*refusal->retry_after, std::chrono::system_clock::now())) {
      wait = std::max(wait, *asked);
    }
  }
  // The last try comes at the bound, not after it.
  return std::min(wait, policy_.give_up_after - borne);
}

void FailureSpell::answered() {
  failures_ = 0;
  last_.clear();
}

CancelOutcome send_cancel(const std::function<void()>& send, const RetryPolicy& policy) {
  CancelOutcome outcome;
  milliseconds wait = policy.first_wait;
  for (;;) {
    ++outcome.tries;
    try {
      send();
      outcome.confirmed = true;
      outcome.failure.reset();
      outcome.error = nullptr;
      return outcome;
    } catch (...) {
      outcome.error = std::current_exception();
      const Error error = to_error(outcome.error);
      outcome.failure = error.chain();
      if (!is_passing_fault(error) || outcome.tries >= policy.cancel_tries) return outcome;
    }
    std::this_thread::sleep_for(wait);
    wait = std::min(wait * 2, policy.longest_wait);
  }
}

std::string wall_time_text(std::chrono::system_clock::time_point at) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

std::string span_text(milliseconds span) {
  const long long ms = span.count();
  if (ms >= 60'000 && ms % 60'000 == 0) return std::to_string(ms / 60'000) + " min";
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  std::string text = std::to_string(ms / 1000) + "." + std::to_string(1000 + ms % 1000).substr(1);
  while (text.back() == '0') text.pop_back();
  return text + " s";
}

}  // namespace orvex::optimizers::cloud
