// Journal writes of the agent path that must never hold up or fail the operation around them.
#pragma once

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

}  // namespace orvex::codex
