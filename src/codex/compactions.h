// Compactions: what the manager and an agent's reader share about the compaction of each
// conversation's context. A compaction started by the application names its source ("manual",
// "model_switch"), which the reader adds to the agent's compaction notification; a caller that
// must wait for the compaction to finish (before a model switch) registers a waiter, which the
// reader completes when the compaction or the turn ends.
//
// Thread safety: every member may be called from any thread; sources and waiters each have a
// lock of their own, never held together nor while a waiter is completed.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/channels.h"

namespace orvex::codex {

class Compactions {
 public:
  /// How a compaction ended: nothing on success, else an error text.
  using Outcome = std::optional<std::string>;

  /// Records the source of the compaction now starting, replacing any earlier one.
  void set_source(const std::string& session_id, std::string source);
  /// Takes the recorded source, which goes with the first compaction notification.
  std::optional<std::string> take_source(const std::string& session_id);
  /// Forgets the recorded source.
  void clear_source(const std::string& session_id);
  /// The recorded source, left in place.
  std::optional<std::string> source(const std::string& session_id) const;

  /// Registers the conversation's waiter and returns its receiving end. A waiter registered
  /// before is told "context compaction was superseded".
  Oneshot<Outcome>::Receiver await_compaction(const std::string& session_id);
  /// Forgets the conversation's waiter without telling it anything.
  void drop_waiter(const std::string& session_id);
  /// Completes and forgets the conversation's waiter, if there is one.
  void complete(const std::string& session_id, Outcome outcome);
  /// True while the conversation has a waiter.
  bool has_waiter(const std::string& session_id) const;

 private:
  mutable std::mutex sources_mutex_;
  std::map<std::string, std::string> sources_;
  mutable std::mutex waiters_mutex_;
  std::map<std::string, Oneshot<Outcome>::Sender> waiters_;
};

}  // namespace orvex::codex
