// One mutex per key, for work that must run one at a time per record (a visual's reviews, a
// report's trace attachments) while different records go ahead in parallel. A key's mutex lives
// while someone holds or waits for it, and is dropped afterwards. Thread-safe.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace orvex {

class KeyedLocks {
 public:
  /// The mutex of `key`; hold the returned pointer while locking it.
  std::shared_ptr<std::mutex> lock_for(std::string_view key) {
    std::lock_guard hold(guard_);
    for (auto it = locks_.begin(); it != locks_.end();) it = it->second.expired() ? locks_.erase(it) : std::next(it);
    std::weak_ptr<std::mutex>& slot = locks_[std::string(key)];
    std::shared_ptr<std::mutex> lock = slot.lock();
    if (!lock) {
      lock = std::make_shared<std::mutex>();
      slot = lock;
    }
    return lock;
  }

 private:
  std::mutex guard_;
  std::map<std::string, std::weak_ptr<std::mutex>, std::less<>> locks_;
};

}  // namespace orvex
