/*
 * Writes agent events to the session journal on task threads while bounding how long the caller
 * waits. append_briefly waits for the whole write; OverlappedAppend splits the wait into row
 * inserted and write ended, through a mutex-guarded state that the writer and the owner share, so
 * a late writer still has valid memory. Failures are swallowed at each step, and a caller sees
 * them only as an empty result.
 */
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

std::optional<storage::AppEvent> append_briefly(const session::SessionPersistence& core,
                                                storage::EventAppend append) noexcept {
  // The function is noexcept, so an exception from the allocation or the spawn would end the
  // process if it were not caught here.
  try {
    // The slot is shared: after a time-out the write still finishes and fills it.
    auto slot = std::make_shared<std::optional<storage::AppEvent>>();
    Task<void> task = process_pool().spawn_blocking([core, append = std::move(append), slot] {
      try {
        *slot = core.append_and_broadcast(append);
      } catch (...) {
      }
    });
    // The slot has no lock, so it is read only once the task has ended; after a time-out the
    // writer may still be filling it.
    if (task.wait_for(kJournalWait)) return std::move(*slot);
  } catch (...) {
  }
  return std::nullopt;
}

// The deadline is set once and shared by both waits: if inserted() takes 1.5 s, committed() has
// 0.5 s left.
OverlappedAppend::OverlappedAppend(const session::SessionPersistence& core, storage::EventAppend append) noexcept
    : state_(std::make_shared<State>()), deadline_(std::chrono::steady_clock::now() + kJournalWait) {
  try {
    process_pool().spawn_blocking([core, append = std::move(append), state = state_] {
      std::optional<storage::AppEvent> event;
      try {
        // This callback releases inserted() as soon as the row has its number, before
        // append_and_broadcast returns.
        event = core.append_and_broadcast(append, [&state](const storage::AppEvent& row) {
          std::lock_guard lock(state->mutex);
          state->session_sequence = row.session_sequence;
          state->in = true;
          state->changed.notify_all();
        });
      } catch (...) {
      }
      std::lock_guard lock(state->mutex);
      state->event = std::move(event);
      // Set after a failure too, with an empty event, so that waiters wake at once instead of
      // sleeping until the deadline.
      state->done = true;
      state->changed.notify_all();
    });
  } catch (...) {
    // With no task started nobody else would set done, and both waits would run to the deadline.
    std::lock_guard lock(state_->mutex);
    state_->done = true;
  }
}

OverlappedAppend::~OverlappedAppend() { committed(); }

std::optional<std::int64_t> OverlappedAppend::inserted() noexcept {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait_until(lock, deadline_, [this] { return state_->in || state_->done; });
  // A row that went in keeps its number here even if the commit then fails; in that case only
  // committed() comes back empty.
  return state_->in ? state_->session_sequence : std::nullopt;
}

std::optional<storage::AppEvent> OverlappedAppend::committed() noexcept {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait_until(lock, deadline_, [this] { return state_->done; });
  // The event is copied, not moved, so committed() can be called repeatedly. Past the deadline the
  // predicate is still checked once, so a write that ended late is still reported.
  return state_->done ? state_->event : std::nullopt;
}

storage::EventAppend user_message_event(const std::string& session_id, const std::string& message_id,
                                        const std::string& content) {
  return agent_event(session_id, "message.created", {{"messageId", message_id}, {"role", "user"}, {"content", content}});
}

std::optional<storage::AppEvent> journal_user_message(const session::SessionPersistence& core,
                                                      const std::string& session_id, const std::string& message_id,
                                                      const std::string& content) noexcept {
  // Building the payload happens outside append_briefly and can throw by itself, hence a second
  // guard.
  try {
    return append_briefly(core, user_message_event(session_id, message_id, content));
  } catch (...) {
  }
  return std::nullopt;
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
