// Helpers for driving the dispatcher as the window shell does: a responder that records its one
// answer and the thread it came from.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "contract/call.h"
#include "contract/dispatcher.h"
#include "core/json.h"

namespace orvex::contract::test {

struct Answer {
  bool ok = false;
  std::string body;
  std::thread::id thread;
  int count = 0;  // how many answers reached the shell
};

/// Collects what the page would receive for one call. Keep it in a shared_ptr: the responder
/// holds it until the answer arrives.
class AnswerBox {
 public:
  /// The answer, waiting for it up to ten seconds. Fails the test when none arrives.
  Answer wait() {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return answer_.count > 0; })) {
      ADD_FAILURE() << "no answer within ten seconds";
    }
    return answer_;
  }

  bool answered() {
    std::lock_guard lock(mutex_);
    return answer_.count > 0;
  }

  void deliver(bool ok, std::string body) {
    std::lock_guard lock(mutex_);
    if (answer_.count++ == 0) answer_ = Answer{ok, std::move(body), std::this_thread::get_id(), 1};
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  Answer answer_;
};

inline Responder responder_for(const std::shared_ptr<AnswerBox>& box) {
  return Responder([box](bool ok, std::string body) { box->deliver(ok, std::move(body)); });
}

/// A call with the argument payload given as JSON text (parsed as the shell parses it).
inline CommandCall make_call(std::string command, std::string_view arguments, Responder responder) {
  return CommandCall{std::move(command), json::parse_value(arguments), std::move(responder)};
}

}  // namespace orvex::contract::test
