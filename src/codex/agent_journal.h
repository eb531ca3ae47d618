// Journal writes of the agent path that must never hold up or fail the operation around them:
// the one place where a user's message and a turn's acceptance are written, for turns started,
// sent and steered alike.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "session/persistence.h"
#include "storage/app_event.h"

namespace orvex::codex {

/// An event of the conversation from the agent side (source codex).
storage::EventAppend agent_event(const std::string& session_id, std::string kind, nlohmann::json payload);

/// Journals and broadcasts `append` on a task thread, waiting for it at most 2 seconds; a
/// failure or a time-out is dropped. Never fails.
void append_briefly(const session::SessionPersistence& core, storage::EventAppend append) noexcept;

/// Journals the user's message as "message.created" {"messageId", "role": "user", "content"},
/// briefly. Never fails.
void journal_user_message(const session::SessionPersistence& core, const std::string& session_id,
                          const std::string& message_id, const std::string& content) noexcept;

/// Journals "turn/accepted" {"turnId", "userMessageId" (null when none)}, briefly. Never fails.
void journal_turn_accepted(const session::SessionPersistence& core, const std::string& session_id,
                           const std::string& turn_id, const std::optional<std::string>& user_message_id) noexcept;

}  // namespace orvex::codex
