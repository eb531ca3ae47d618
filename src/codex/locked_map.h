// A map from session id to a value, behind a lock of its own: the shape of every
// per-conversation table that the manager shares with the readers of its agent children.
#pragma once

#include <map>
#include <mutex>
#include <string>

namespace orvex::codex {

/// A map from session id to V behind its own lock. Holders lock `mutex` around every use of
/// `map` and never hold it while they wait on a child, the disk or the database.
template <class V, class Mutex = std::mutex>
struct LockedMap {
  mutable Mutex mutex;
  std::map<std::string, V> map;
};

}  // namespace orvex::codex
