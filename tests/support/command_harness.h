// Drives page commands through the real dispatcher, as the window shell does: a table built by
// an area's register_commands, shared objects the test registers, a small worker pool for
// asynchronous rows, and the one answer each call gets. Header-only, so that only the tests
// that call commands need the command contract.
//
// For a test of the dispatcher itself, AnswerBox, responder_for and make_call build single calls
// by hand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "contract/call.h"
#include "contract/description.h"
#include "contract/dispatcher.h"
#include "contract/registry.h"
#include "contract/shared.h"
#include "core/error.h"
#include "core/json.h"
#include "core/worker_pool.h"

namespace orvex::test {

/// What the page receives for one call: a resolved value or a rejection (an AppError object or
/// a text).
struct PageAnswer {
  bool ok = false;
  std::string body;        ///< as sent, keys in the order written
  nlohmann::json value;    ///< the body parsed, keys sorted
  std::thread::id thread;  ///< the thread that answered
  int count = 0;           ///< how many answers reached the shell

  /// The AppError's message, or the rejection text.
  std::string message() const {
    if (value.is_object() && value.contains("message")) return value["message"].get<std::string>();
    return value.is_string() ? value.get<std::string>() : value.dump();
  }
  std::string code() const { return value.is_object() ? value.value("code", "") : ""; }
};

/// Collects the answer to one call. Keep it in a shared_ptr: the responder holds it until the
/// answer arrives.
class AnswerBox {
 public:
  /// The first answer, waiting up to five minutes for it (far above any normal answer, so that
  /// a busy machine fails nothing). Fails the test when none arrives.
  PageAnswer wait() {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, std::chrono::minutes(5), [&] { return answer_.count > 0; })) {
      ADD_FAILURE() << "no answer within five minutes";
    }
    return answer_;
  }

  bool answered() {
    std::lock_guard lock(mutex_);
    return answer_.count > 0;
  }

  /// Records an answer; only the first is kept, later ones are counted.
  void deliver(bool ok, std::string body) {
    std::lock_guard lock(mutex_);
    if (answer_.count++ == 0) {
      answer_.ok = ok;
      answer_.thread = std::this_thread::get_id();
      try {
        answer_.value = json::parse_value(body);
      } catch (const Error& e) {
        ADD_FAILURE() << "the answer is not JSON: " << e.chain() << ": " << body;
      }
      answer_.body = std::move(body);
    }
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  PageAnswer answer_;
};

inline contract::Responder responder_for(const std::shared_ptr<AnswerBox>& box) {
  return contract::Responder([box](bool ok, std::string body) { box->deliver(ok, std::move(body)); });
}

/// A call with the argument payload given as JSON text (parsed as the shell parses it).
inline contract::CommandCall make_call(std::string command, std::string_view arguments, contract::Responder responder) {
  return contract::CommandCall{std::move(command), json::parse_value(arguments), std::move(responder)};
}

/// A dispatcher over a table as an area registers it, with its own worker pool and shared
/// objects, and the given application handle (none by default, as where no window exists).
class CommandHarness {
 public:
  explicit CommandHarness(contract::CommandRegistry registry, std::shared_ptr<contract::AppHandle> app = nullptr)
      : dispatcher_(std::move(registry),
                    contract::Dispatcher::Environment{shared_, std::move(app), contract::submit_to(pool_)}) {}
  explicit CommandHarness(const std::function<void(contract::CommandRegistry&)>& register_rows,
                          std::shared_ptr<contract::AppHandle> app = nullptr)
      : CommandHarness(table_of(register_rows), std::move(app)) {}

  contract::SharedObjects& shared() { return *shared_; }

  /// Calls `command` with the argument object given as JSON text and waits for its answer.
  PageAnswer call(std::string command, std::string_view arguments = "{}") {
    auto box = std::make_shared<AnswerBox>();
    dispatcher_.handle(make_call(std::move(command), arguments, responder_for(box)));
    return box->wait();
  }

  /// The result of a call that must succeed, keys in the order sent; fails the test (and gives
  /// null) when the call is rejected.
  nlohmann::ordered_json result(const std::string& command, std::string_view arguments = "{}") {
    PageAnswer a = call(command, arguments);
    EXPECT_TRUE(a.ok) << command << " " << arguments << " -> " << a.body;
    return a.ok ? json::parse_document(a.body) : nlohmann::ordered_json();
  }

  /// What the description of `command`'s result finds wrong with `value` (empty when they agree).
  std::vector<std::string> mismatches(std::string_view command, const nlohmann::ordered_json& value) const {
    const contract::CommandEntry* entry = dispatcher_.registry().find(command);
    if (!entry) return {"no command " + std::string(command)};
    return contract::sample_mismatches(dispatcher_.registry().types(), entry->result, value);
  }
  /// The same for a resolved answer, read with its keys in the order sent.
  std::vector<std::string> mismatches(std::string_view command, const PageAnswer& answer) const {
    return mismatches(command, json::parse_document(answer.body));
  }

 private:
  static contract::CommandRegistry table_of(const std::function<void(contract::CommandRegistry&)>& register_rows) {
    contract::CommandRegistry registry;
    register_rows(registry);
    return registry;
  }

  WorkerPool pool_{2};  // declared first, so its tasks are joined after everything else is gone
  std::shared_ptr<contract::SharedObjects> shared_ = std::make_shared<contract::SharedObjects>();
  contract::Dispatcher dispatcher_;
};

}  // namespace orvex::test
