#include "support/page_events.h"

#include "core/error.h"
#include "core/json.h"

namespace orvex::test {

std::vector<std::pair<std::string, std::string>> PageEvents::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::size_t PageEvents::count() const {
  std::lock_guard lock(mutex_);
  return events_.size();
}

PageEvents::Payloads PageEvents::of(std::string_view name) const {
  std::lock_guard lock(mutex_);
  return of_locked(name);
}

PageEvents::Payloads PageEvents::of_locked(std::string_view name) const {
  Payloads out;
  for (const auto& [event, payload] : events_) {
    if (event == name) out.push_back(nlohmann::json::parse(payload));
  }
  return out;
}

bool PageEvents::wait_until(std::string_view name, const std::function<bool(const Payloads&)>& done,
                            std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return done(of_locked(name)); });
}

bool PageEvents::wait_for(std::string_view name, std::size_t count, std::chrono::milliseconds limit) const {
  return wait_until(name, [count](const Payloads& payloads) { return payloads.size() >= count; }, limit);
}

std::optional<nlohmann::json> PageEvents::wait_for_member(std::string_view name, const std::string& pointer,
                                                          const nlohmann::json& value,
                                                          std::chrono::milliseconds limit) const {
  std::optional<nlohmann::json> found;
  wait_until(
      name,
      [&](const Payloads& payloads) {
        for (const auto& payload : payloads) {
          const nlohmann::json* member = orvex::json::lookup(payload, pointer);
          if (member != nullptr && *member == value) {
            found = payload;
            return true;
          }
        }
        return false;
      },
      limit);
  return found;
}

void PageEvents::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

void PageEvents::record(std::string_view event, std::string payload) {
  // The caller holds mutex_.
  events_.emplace_back(std::string(event), std::move(payload));
  changed_.notify_all();
}

void RecordingPage::emit(std::string_view event, std::string payload) {
  std::unique_lock lock(mutex_);
  if (hold_first_ && !held_) {
    held_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
  }
  record(event, std::move(payload));
  if (refuse_all_ || (refused_ && event == *refused_)) throw Error("page is gone");
}

void RecordingPage::refuse(std::string event) {
  std::lock_guard lock(mutex_);
  refused_ = std::move(event);
}

void RecordingPage::refuse_all(bool refused) {
  std::lock_guard lock(mutex_);
  refuse_all_ = refused;
}

void RecordingPage::hold_first() {
  std::lock_guard lock(mutex_);
  hold_first_ = true;
}

void RecordingPage::wait_until_held() const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return held_; });
}

void RecordingPage::release() {
  std::lock_guard lock(mutex_);
  released_ = true;
  changed_.notify_all();
}

}  // namespace orvex::test
