// The user of a test that starts recipes: a thread that answers every approval the broker asks,
// in order, with one decision, and keeps what was asked. The broker's requests are read from the
// journal through a callable of the test.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "approvals/broker.h"
#include "session/app_page.h"
#include "storage/journal.h"

namespace orvex::optimizers {

class ApprovalResolver {
 public:
  ApprovalResolver(approvals::ApprovalBroker& broker, std::function<std::vector<storage::AppEvent>()> asked,
                   std::string decision)
      : thread_([this, &broker, asked = std::move(asked), decision = std::move(decision)] {
          std::size_t answered = 0;
          while (!stop_) {
            std::vector<storage::AppEvent> requested = asked();
            for (; answered < requested.size(); ++answered) {
              const nlohmann::json payload = requested[answered].payload;
              {
                std::lock_guard lock(mutex_);
                asked_.push_back(payload);
              }
              const std::string id = payload["approvalId"].get<std::string>();
              session::AppPage page(nullptr);
              broker.resolve(page, requested[answered].session_id.value_or(""), id,
                             broker.decision_from_shell(id, decision));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  ~ApprovalResolver() {
    stop_ = true;
    thread_.join();
  }
  std::vector<nlohmann::json> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<nlohmann::json> asked_;
  std::thread thread_;
};

}  // namespace orvex::optimizers
