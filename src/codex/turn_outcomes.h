// TurnOutcomes: the last turn-ending notification of each conversation (its method and params),
// put there by the agent's reader and taken by the turn start, which applies a turn end that
// arrived before the turn's run existed.
//
// Thread safety: every member may be called from any thread; one lock guards the map.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace orvex::codex {

/// A turn-ending notification: its method and params.
using TurnOutcome = std::pair<std::string, nlohmann::json>;

class TurnOutcomes {
 public:
  /// Keeps the conversation's latest turn end, replacing an earlier one.
  void put(const std::string& session_id, TurnOutcome outcome) {
    std::lock_guard lock(mutex_);
    map_.insert_or_assign(session_id, std::move(outcome));
  }
  /// Takes the conversation's turn end, if there is one.
  std::optional<TurnOutcome> take(const std::string& session_id) {
    std::lock_guard lock(mutex_);
    auto it = map_.find(session_id);
    if (it == map_.end()) return std::nullopt;
    TurnOutcome outcome = std::move(it->second);
    map_.erase(it);
    return outcome;
  }
  /// The conversation's turn end, left in place.
  std::optional<TurnOutcome> peek(const std::string& session_id) const {
    std::lock_guard lock(mutex_);
    auto it = map_.find(session_id);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, TurnOutcome> map_;
};

}  // namespace orvex::codex
