// Drives an area's page commands through the real dispatcher, as the window shell does: a table
// built by the area's register_commands, shared objects the test registers, a small worker pool
// for asynchronous rows, and the one answer each call gets.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "contract/description.h"
#include "contract/dispatcher.h"
#include "contract/registry.h"
#include "core/json.h"
#include "core/worker_pool.h"

namespace orvex::test {

/// What the page receives: a resolved value or a rejection (an AppError object or a text).
struct PageAnswer {
  bool ok = false;
  nlohmann::json value;  ///< keys sorted
  std::string body;      ///< as sent, keys in the order written

  /// The AppError's message, or the rejection text.
  std::string message() const {
    if (value.is_object() && value.contains("message")) return value["message"].get<std::string>();
    return value.is_string() ? value.get<std::string>() : value.dump();
  }
  std::string code() const { return value.is_object() ? value.value("code", "") : ""; }
};

class CommandHarness {
 public:
  /// `app` is the application handle that rows declaring app() receive (none by default).
  explicit CommandHarness(const std::function<void(contract::CommandRegistry&)>& register_rows,
                          std::shared_ptr<contract::AppHandle> app = nullptr)
      : shared_(std::make_shared<contract::SharedObjects>()), pool_(2) {
    contract::CommandRegistry registry;
    register_rows(registry);
    dispatcher_ = std::make_unique<contract::Dispatcher>(
        std::move(registry), contract::Dispatcher::Environment{shared_, std::move(app), contract::submit_to(pool_)});
  }

  contract::SharedObjects& shared() { return *shared_; }

  /// Calls `command` with the argument object given as JSON text and waits for its answer.
  PageAnswer call(const std::string& command, std::string_view arguments = "{}") {
    struct Box {
      std::mutex mutex;
      std::condition_variable cv;
      bool done = false;
      PageAnswer answer;
    };
    auto box = std::make_shared<Box>();
    contract::Responder responder([box](bool ok, std::string body) {
      std::lock_guard lock(box->mutex);
      box->answer = PageAnswer{ok, json::parse_value(body), body};
      box->done = true;
      box->cv.notify_all();
    });
    dispatcher_->handle(contract::CommandCall{command, json::parse_value(arguments), std::move(responder)});
    std::unique_lock lock(box->mutex);
    if (!box->cv.wait_for(lock, std::chrono::seconds(20), [&] { return box->done; })) {
      ADD_FAILURE() << command << ": no answer";
    }
    return box->answer;
  }

  /// Disagreements between a resolved answer (keys in the order sent) and the description of
  /// the command's result.
  std::vector<std::string> mismatches(const std::string& command, const PageAnswer& answer) const {
    const contract::CommandEntry* entry = dispatcher_->registry().find(command);
    if (!entry) return {"no command " + command};
    return contract::sample_mismatches(dispatcher_->registry().types(), entry->result,
                                       json::parse_document(answer.body));
  }

 private:
  std::shared_ptr<contract::SharedObjects> shared_;
  WorkerPool pool_;
  std::unique_ptr<contract::Dispatcher> dispatcher_;
};

}  // namespace orvex::test
