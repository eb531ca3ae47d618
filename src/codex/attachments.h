// Attachments: the live attachment of each conversation to its agent child, by session id. The
// manager adds and replaces them, the agent's reader removes its own when the output ends, and
// the page commands look them up. Each attachment carries its id, so that a caller or reader
// of an older agent never removes a newer one.
//
// Thread safety: every member may be called from any thread; the map has a reader-writer lock
// that no member holds while it waits on a child. A removed or displaced attachment is returned,
// so that its child is killed by the caller, outside the lock.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "codex/attachment.h"

namespace orvex::codex {

class Attachments {
 public:
  /// The conversation's attachment, or null.
  std::shared_ptr<Session> find(const std::string& session_id) const;

  /// The id of the conversation's attachment, if it has one.
  std::optional<std::string> attachment_id(const std::string& session_id) const;

  /// Removes the conversation's attachment when it is the one named (any, when none is named)
  /// and returns it; null when nothing was removed.
  std::shared_ptr<Session> remove(const std::string& session_id,
                                  const std::optional<std::string>& attachment_id = std::nullopt);

  /// The session ids that have an attachment, in byte order.
  std::vector<std::string> session_ids() const;

  /// Makes `live` the conversation's attachment and returns the one it displaced, if any.
  std::shared_ptr<Session> replace(const std::string& session_id, std::shared_ptr<Session> live);

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::shared_ptr<Session>> map_;
};

}  // namespace orvex::codex
