// A map from session id to a value, behind a lock of its own: the shape of every
// per-conversation table that the manager shares with the readers of its agent children.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace orvex::codex {

/// A map from session id to V behind its own lock. Holders lock `mutex` around every use of
/// `map` and never hold it while they wait on a child, the disk or the database.
template <class V, class Mutex = std::mutex>
struct LockedMap {
  mutable Mutex mutex;
  std::map<std::string, V> map;

  /// Sets the value of `key`, replacing any earlier one.
  void put(const std::string& key, V value) {
    std::lock_guard lock(mutex);
    map.insert_or_assign(key, std::move(value));
  }
  /// Removes the value of `key`, if any.
  void erase(const std::string& key) {
    std::lock_guard lock(mutex);
    map.erase(key);
  }
};

}  // namespace orvex::codex
