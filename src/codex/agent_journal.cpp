#include "codex/agent_journal.h"

#include <chrono>

#include "core/json.h"
#include "core/worker_pool.h"

namespace orvex::codex {

namespace {
constexpr std::chrono::seconds kJournalWait{2};
}  // namespace

storage::EventAppend agent_event(const std::string& session_id, std::string kind, nlohmann::json payload) {
  storage::EventAppend append;
  append.kind = std::move(kind);
  append.session_id = session_id;
  append.source = storage::EventSource::Codex;
  append.payload = std::move(payload);
  return append;
}

void append_briefly(const session::SessionPersistence& core, storage::EventAppend append) noexcept {
  try {
    Task<void> task = process_pool().spawn_blocking([core, append = std::move(append)] {
      try {
        core.append_and_emit(append);
      } catch (...) {
      }
    });
    task.wait_for(kJournalWait);
  } catch (...) {
  }
}

void journal_user_message(const session::SessionPersistence& core, const std::string& session_id,
                          const std::string& message_id, const std::string& content) noexcept {
  try {
    append_briefly(core, agent_event(session_id, "message.created",
                                     {{"messageId", message_id}, {"role", "user"}, {"content", content}}));
  } catch (...) {
  }
}

void journal_turn_accepted(const session::SessionPersistence& core, const std::string& session_id,
                           const std::string& turn_id, const std::optional<std::string>& user_message_id) noexcept {
  try {
    append_briefly(core, agent_event(session_id, "turn/accepted",
                                     {{"turnId", turn_id}, {"userMessageId", json::or_null(user_message_id)}}));
  } catch (...) {
  }
}

}  // namespace orvex::codex
