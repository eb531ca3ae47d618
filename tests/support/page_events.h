// The page as a test sees it: every page event the code under test sent, in order, and waits for
// events still to come. `RecordingPage` offers it as the services' page emitter, `TestApp`
// (test_app.h) as the window's application handle. Thread safety: every method may be called
// from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "session/page_emitter.h"

namespace orvex::test {

class PageEvents {
 public:
  using Payloads = std::vector<nlohmann::json>;

  /// The events so far: (event, payload JSON text), in the order they were sent.
  std::vector<std::pair<std::string, std::string>> events() const;
  /// How many events were sent so far.
  std::size_t count() const;
  /// The parsed payloads of every event named `name` so far.
  Payloads of(std::string_view name) const;

  /// Waits until `done` holds for the payloads of the events named `name`.
  bool wait_until(std::string_view name, const std::function<bool(const Payloads&)>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  /// Waits until at least `count` events named `name` arrived.
  bool wait_for(std::string_view name, std::size_t count,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  /// The payload of the first event named `name` whose member at the JSON pointer `pointer` is
  /// `value`, waiting for it; nullopt when none came within `limit`.
  std::optional<nlohmann::json> wait_for_member(std::string_view name, const std::string& pointer,
                                                const nlohmann::json& value,
                                                std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  /// Forgets the events so far.
  void clear();

 protected:
  void record(std::string_view event, std::string payload);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;

 private:
  Payloads of_locked(std::string_view name) const;

  std::vector<std::pair<std::string, std::string>> events_;
};

/// A page emitter that records what it is given. It can refuse events (throw after recording
/// them), one name or all, and hold the first emit until the test lets it go.
class RecordingPage final : public session::PageEmitter, public PageEvents {
 public:
  void emit(std::string_view event, std::string payload) override;

  /// Emits of `event` throw "page is gone" from now on (after they were recorded).
  void refuse(std::string event);
  /// Every emit throws "page is gone" from now on (after it was recorded), until refuse_all(false).
  void refuse_all(bool refused = true);
  /// The first emit waits, before it records anything, until release().
  void hold_first();
  void wait_until_held() const;
  void release();

 private:
  std::optional<std::string> refused_;
  bool refuse_all_ = false;
  bool hold_first_ = false, held_ = false, released_ = false;
};

}  // namespace orvex::test
