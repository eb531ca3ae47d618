// The agent's page commands: attaching a conversation, sending and starting turns, steering,
// interrupting, compacting, reading the thread, closing and listing conversations, and the
// default workspace folder. The approval decision is the approval area's command.
#pragma once

#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "codex/proto.h"
#include "codex/manager.h"
#include "codex/provider_prep.h"
#include "scope/commands.h"
#include "session/page_emitter.h"

namespace orvex::contract {
class CommandRegistry;
}

namespace orvex::codex {

/// What the agent commands share besides the manager: where the agent's events go for the life
/// of its process, and the providers that preparation reaches through interfaces (null when the
/// application has none, which preparation reports as a provider that is not available).
struct AgentCommandContext {
  std::shared_ptr<session::PageEmitter> page;
  std::shared_ptr<LocalModelRuntime> local;
  std::shared_ptr<SubscriptionCredentials> subscription;
};

/// The manager as what a change of a conversation's folders stops: the agent is stopped and
/// the conversation closed.
class ManagerCloser final : public scope::AgentCloser {
 public:
  explicit ManagerCloser(std::shared_ptr<CodexManager> manager) : manager_(std::move(manager)) {}
  void close(const std::string& session_id) override { manager_->close(session_id); }

 private:
  std::shared_ptr<CodexManager> manager_;
};

/// The typed failure as the page receives it: {code, message, sessionId, detail} in that order.
void to_json(nlohmann::ordered_json& j, const CodexTurnFailure& failure);

/// The default workspace folder for the agent's conversations, created when missing, as its
/// canonical path. Throws the AppError of the step that failed.
std::string default_workspace();

void register_commands(contract::CommandRegistry& registry);

}  // namespace orvex::codex
