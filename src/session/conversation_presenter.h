// What the session presentation route needs of the owner of the agent conversations: the agent
// session manager renames a conversation on its live agent thread and in its own records as well
// as in the session row, and keeps the mascot emotion and summary in both places, so that the
// agent's next start does not bring the old values back. The loopback route finds it among the
// shared objects; without one it changes the session row alone.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "session/session_service.h"

namespace orvex::session {

class ConversationPresenter {
 public:
  virtual ~ConversationPresenter() = default;

  /// Names the conversation `title` (trimmed; "session title must not be empty") on its running
  /// agent thread, whose refusal is thrown and changes nothing, then as a manual title in the
  /// agent's record and the session row.
  virtual void set_thread_name(const std::string& session_id, const std::string& title) = 0;

  /// Applies the emotion and summary changes to the session row (its refusal is thrown) and the
  /// agent's record, and answers {"sessionId", "title", "emotion", "summary"}.
  virtual nlohmann::json set_presentation(const std::string& session_id, const PresentationChange& emotion,
                                          const PresentationChange& summary) = 0;
};

}  // namespace orvex::session
