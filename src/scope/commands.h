// What the workspace scope area adds to the command table: the ten commands through which the
// page shows and changes the folders a conversation's agent may write to, answers the agent's
// access requests and picks folders in the native picker. After any change to a conversation's
// attachments the commands stop that conversation's agent (AgentCloser), so that the new
// folders take effect at its next start.
#pragma once

#include <string>

namespace orvex::contract {
class CommandRegistry;
}

namespace orvex::scope {

/// Stops a conversation's agent once its scope changed. The agent session manager implements
/// it; the application shares one by type.
class AgentCloser {
 public:
  virtual ~AgentCloser() = default;
  /// Stops the conversation's agent when one runs, so that its next start reads the changed
  /// scope; the conversation itself goes on. Succeeds as well when no agent runs. Throws when
  /// the agent cannot be stopped.
  virtual void close(const std::string& session_id) = 0;
};

/// Picker titles of the three commands that ask the user for a folder.
inline constexpr const char* kAttachTitle = "Choose a folder to attach";
inline constexpr const char* kConfirmTitle = "Confirm the exact requested folder";
inline constexpr const char* kProjectTitle = "Choose a project folder";

void register_commands(contract::CommandRegistry& registry);

}  // namespace orvex::scope
