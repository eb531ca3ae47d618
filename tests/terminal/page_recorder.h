// The page as the terminal tests see it: every "terminal:event" that reaches it, parsed, with
// waits for what a test expects to arrive. Made with std::make_shared. It takes each event in at
// once, or holds the delivery notices while a test holds the page back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "terminal/terminal_manager.h"

namespace orvex::terminal::test {

class PageRecorder : public std::enable_shared_from_this<PageRecorder> {
 public:
  /// The sender to give the manager; it keeps the recorder alive as long as a reader holds it.
  PageSend sender() {
    return [this, self = shared_from_this()](std::string_view event, std::string payload,
                                             std::function<void()> delivered) {
      std::lock_guard lock(mutex_);
      EXPECT_EQ(event, kTerminalEventName);
      payloads_.push_back(payload);
      events_.push_back(nlohmann::json::parse(payload));
      if (holding_) {
        held_.push_back(std::move(delivered));
      } else {
        delivered();
      }
      changed_.notify_all();
    };
  }

  /// While held, delivery notices are kept instead of called.
  void hold() {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
  /// Calls the kept notices and takes every later event in at once.
  void release() {
    std::vector<std::function<void()>> held;
    {
      std::lock_guard lock(mutex_);
      holding_ = false;
      held.swap(held_);
    }
    for (auto& delivered : held) delivered();
  }

  /// Waits up to `timeout` until `done` holds for the events of terminal `id`.
  bool wait_until(const std::string& id, const std::function<bool(const std::vector<nlohmann::json>&)>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(of_locked(id)); });
  }

  std::vector<nlohmann::json> events(const std::string& id) {
    std::lock_guard lock(mutex_);
    return of_locked(id);
  }

  /// The payload texts as sent, keys in their order.
  std::vector<std::string> payloads() {
    std::lock_guard lock(mutex_);
    return payloads_;
  }

  /// The output of terminal `id` so far, decoded.
  std::string output(const std::string& id) {
    std::lock_guard lock(mutex_);
    return output_of(of_locked(id));
  }

  /// Waits until the output of `id` contains `text`; fails the test when it does not in time.
  bool wait_for_output(const std::string& id, const std::string& text) {
    bool found = wait_until(id, [&](const auto& events) { return output_of(events).find(text) != std::string::npos; });
    EXPECT_TRUE(found) << "no \"" << text << "\" in the output:\n" << output(id);
    return found;
  }

  /// Waits for the exit event of `id` and returns it (null when none came).
  nlohmann::json wait_for_exit(const std::string& id, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    nlohmann::json exit;
    wait_until(
        id,
        [&](const auto& events) {
          for (const auto& e : events) {
            if (e["kind"] == "exit") exit = e;
          }
          return !exit.is_null();
        },
        timeout);
    return exit;
  }

  static std::string output_of(const std::vector<nlohmann::json>& events) {
    std::string text;
    for (const auto& e : events) {
      if (e["kind"] == "output") text += base64_decode(e["dataBase64"].get<std::string>());
    }
    return text;
  }

 private:
  std::vector<nlohmann::json> of_locked(const std::string& id) const {
    std::vector<nlohmann::json> out;
    for (const auto& e : events_) {
      if (e["terminalId"] == id) out.push_back(e);
    }
    return out;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> payloads_;
  std::vector<nlohmann::json> events_;
  bool holding_ = false;
  std::vector<std::function<void()>> held_;
};

}  // namespace orvex::terminal::test
