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
#include "contract/description.h"
#include "contract/dispatcher.h"
#include "contract/registry.h"
#include "contract/shared.h"
#include "core/json.h"
#include "core/worker_pool.h"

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

/// A dispatcher over a table as an area registers it, with its own worker pool and shared
/// objects and no application handle: for tests that call an area's real rows.
struct RowCaller {
  explicit RowCaller(CommandRegistry registry)
      : dispatcher(std::move(registry), Dispatcher::Environment{shared, nullptr, submit_to(pool)}) {}

  /// Sends `command` with the JSON text `arguments` and waits for the answer.
  Answer call(std::string command, std::string_view arguments) {
    auto box = std::make_shared<AnswerBox>();
    dispatcher.handle(make_call(std::move(command), arguments, responder_for(box)));
    return box->wait();
  }

  /// The result of a call that must succeed, parsed; fails the test (and gives null) when the
  /// call is rejected.
  nlohmann::ordered_json result(std::string command, std::string_view arguments) {
    Answer a = call(command, arguments);
    EXPECT_TRUE(a.ok) << command << " " << arguments << " -> " << a.body;
    return a.ok ? json::parse_document(a.body) : nlohmann::ordered_json();
  }

  /// What the description of `command`'s result says is wrong with `value` (empty when they agree).
  std::vector<std::string> mismatches(std::string_view command, const nlohmann::ordered_json& value) const {
    const CommandEntry* entry = dispatcher.registry().find(command);
    if (!entry) return {"no command " + std::string(command)};
    return sample_mismatches(dispatcher.registry().types(), entry->result, value);
  }

  WorkerPool pool{2};  // declared first, so its tasks are joined after everything else is gone
  std::shared_ptr<SharedObjects> shared = std::make_shared<SharedObjects>();
  Dispatcher dispatcher;
};

}  // namespace orvex::contract::test
