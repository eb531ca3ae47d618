// Journal writes of the agent path that must never hold up or fail the operation around them:
// the one place where a user's message and a turn's acceptance are written, for turns started,
// sent and steered alike.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "session/persistence.h"
#include "storage/app_event.h"

namespace orvex::codex {

/// An event of the conversation from the agent side (source codex).
storage::EventAppend agent_event(const std::string& session_id, std::string kind, nlohmann::json payload);

/// Journals and broadcasts `append` on a task thread, waiting for it at most 2 seconds; a
/// failure or a time-out is dropped (nothing returned). Never fails.
std::optional<storage::AppEvent> append_briefly(const session::SessionPersistence& core,
                                                storage::EventAppend append) noexcept;

/// A journal write that runs beside the step it precedes: started on a task thread, it lets the
/// caller go on as soon as the event's row is in (its number fixed ahead of any later writer's)
/// while the commit syncs to disk. The owner waits for the commit before acknowledging anything;
/// both waits end at most 2 seconds after the start, and a failure is dropped, as with
/// append_briefly. Not copyable; the destructor waits for the write like committed().
class OverlappedAppend {
 public:
  OverlappedAppend(const session::SessionPersistence& core, storage::EventAppend append) noexcept;
  ~OverlappedAppend();
  OverlappedAppend(const OverlappedAppend&) = delete;
  OverlappedAppend& operator=(const OverlappedAppend&) = delete;

  /// Waits until the row is in (or the write ended); its session number when it is in.
  std::optional<std::int64_t> inserted() noexcept;
  /// Waits until the write ended; the committed event, nothing after a failure or the time-out.
  std::optional<storage::AppEvent> committed() noexcept;

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::int64_t> session_sequence;
    bool in = false;
    bool done = false;
    std::optional<storage::AppEvent> event;
  };
  std::shared_ptr<State> state_;
  std::chrono::steady_clock::time_point deadline_;
};

/// Journals the user's message as "message.created" {"messageId", "role": "user", "content"},
/// briefly; the committed event, nothing after a failure. Never fails.
std::optional<storage::AppEvent> journal_user_message(const session::SessionPersistence& core,
                                                      const std::string& session_id, const std::string& message_id,
                                                      const std::string& content) noexcept;
/// The "message.created" event journal_user_message writes.
storage::EventAppend user_message_event(const std::string& session_id, const std::string& message_id,
                                        const std::string& content);

/// Journals "turn/accepted" {"turnId", "userMessageId" (null when none)}, briefly. Never fails.
void journal_turn_accepted(const session::SessionPersistence& core, const std::string& session_id,
                           const std::string& turn_id, const std::optional<std::string>& user_message_id) noexcept;

}  // namespace orvex::codex
