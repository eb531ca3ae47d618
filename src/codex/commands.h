// The agent's page commands: attaching a conversation, sending and starting turns, steering,
// interrupting, compacting, reading the thread, closing and listing conversations, and the
// default workspace folder. The approval decision is the approval area's command.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "codex/proto.h"
#include "codex/manager.h"
#include "codex/provider_prep.h"
#include "devure/local_server.h"
#include "scope/commands.h"
#include "session/conversation_presenter.h"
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
  std::shared_ptr<devure::LocalServer> local;
  std::shared_ptr<SubscriptionCredentials> subscription;
  /// The hosted cloud's answer before a metered turn: nothing admits, a text refuses. Unset, the
  /// account of the backend resolved at that moment is read (cloud::admit_metered_turn).
  std::function<std::optional<std::string>()> admit_metered_turn;
};

/// The manager as what a change of a conversation's folders stops: the agent is stopped and its
/// lease revoked, and the conversation goes on; its next start reads the changed folders.
class ManagerCloser final : public scope::AgentCloser {
 public:
  explicit ManagerCloser(std::shared_ptr<CodexManager> manager) : manager_(std::move(manager)) {}
  void close(const std::string& session_id) override { manager_->stop_agent(session_id); }

 private:
  std::shared_ptr<CodexManager> manager_;
};

/// The manager as the session presentation route knows it.
class ManagerPresenter final : public session::ConversationPresenter {
 public:
  explicit ManagerPresenter(std::shared_ptr<CodexManager> manager) : manager_(std::move(manager)) {}
  void set_thread_name(const std::string& session_id, const std::string& title) override {
    manager_->set_thread_name(session_id, title);
  }
  nlohmann::json set_presentation(const std::string& session_id, const session::PresentationChange& emotion,
                                  const session::PresentationChange& summary) override {
    return manager_->set_presentation(session_id, emotion, summary);
  }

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
