// The user of a test that asks approvals through the broker: a thread that answers every
// approval the broker asks from its creation on, in order, and keeps what was asked. The answer is one page decision
// ("once", "reject", ...) or, for a test that needs another one (a paid-compute grant with a lower
// cap), a function of the request's payload. The broker's requests are read from the journal
// through a callable of the test. Header-only.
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

namespace orvex::test {

class ApprovalResolver {
 public:
  using Decide = std::function<approvals::ApprovalDecision(const nlohmann::json& payload)>;

  ApprovalResolver(approvals::ApprovalBroker& broker, std::function<std::vector<storage::AppEvent>()> asked,
                   std::string decision)
      : ApprovalResolver(broker, std::move(asked), [&broker, decision](const nlohmann::json& payload) {
          return broker.decision_from_shell(payload["approvalId"].get<std::string>(), decision);
        }) {}

  ApprovalResolver(approvals::ApprovalBroker& broker, std::function<std::vector<storage::AppEvent>()> asked,
                   Decide decide)
      : already_(asked().size()),
        thread_([this, &broker, asked = std::move(asked), decide = std::move(decide)] {
          std::size_t answered = already_;
          while (!stop_) {
            std::vector<storage::AppEvent> requested = asked();
            for (; answered < requested.size(); ++answered) {
              const nlohmann::json payload = requested[answered].payload;
              {
                std::lock_guard lock(mutex_);
                asked_.push_back(payload);
              }
              session::AppPage page(nullptr);
              broker.resolve(page, requested[answered].session_id.value_or(""),
                             payload["approvalId"].get<std::string>(), decide(payload));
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
  std::size_t already_;  ///< requests made before this user came: not theirs to answer
  std::thread thread_;
};

}  // namespace orvex::test
