#include "codex/commands.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "approvals/broker.h"
#include "cloud/turn_admission.h"
#include "codex/manager.h"
#include "codex/provider.h"
#include "codex/send_turn.h"
#include "codex/turn_control.h"
#include "config/permissions.h"
#include "contract/registry.h"
#include "core/app_error.h"
#include "core/error.h"
#include "core/text.h"
#include "instance/instance.h"
#include "instance/user_dirs.h"
#include "session/app_page.h"

namespace orvex::codex {

using namespace contract;

namespace {

/// Preparation for a command: the conversation bound to its persisted folder and the provider
/// made ready. Throws the preparation's failure as an AppError.
CodexSessionStartRequest prepare(const CodexManager& manager, const AgentCommandContext& context,
                                 CodexSessionStartRequest request) {
  try {
    return prepare_codex_start(std::move(request), context.local.get(), context.subscription.get(), manager.core());
  } catch (...) {
    throw AppError::from_exception(std::current_exception());
  }
}

/// The command body of a send: preparation, the hosted cloud's admission, then the send.
CodexSessionInfo send(CodexManager& manager, const AgentCommandContext& context, CodexTurnSendRequest request) {
  const std::string session_id = request.start.session_id;
  try {
    request.start = prepare_codex_start(std::move(request.start), context.local.get(), context.subscription.get(),
                                        manager.core());
  } catch (...) {
    const AppError error = AppError::from_exception(std::current_exception());
    throw CodexTurnFailure{"codex_provider_unavailable", error.message(), session_id, error.detail()};
  }
  if (provider_class(request.start.provider_name) == ProviderClass::OrvexCloud) {
    std::optional<std::string> refusal;
    try {
      refusal = context.admit_metered_turn ? context.admit_metered_turn() : cloud::admit_metered_turn();
    } catch (...) {
      refusal = to_error(std::current_exception()).message();
    }
    if (refusal) throw CodexTurnFailure{"orvex_cloud_admission_failed", *refusal, session_id, ""};
  }
  SendResult result = send_turn(manager, context.page, request);
  if (auto* failure = std::get_if<CodexTurnFailure>(&result)) throw std::move(*failure);
  return std::get<CodexSessionInfo>(std::move(result));
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const CodexTurnFailure& failure) {
  j = nlohmann::ordered_json::object();
  j["code"] = failure.code;
  j["message"] = failure.message;
  j["sessionId"] = failure.session_id;
  j["detail"] = failure.detail;
}

std::string default_workspace() {
  config::WorkspaceAccessSettings access;
  try {
    access = config::workspace_access_settings();
  } catch (...) {
    throw AppError::coded("internal",
                          "Cannot read workspace access settings: " + to_error(std::current_exception()).message());
  }
  config::DesktopPermissionSettings permissions;
  try {
    permissions = config::desktop_permission_settings();
  } catch (...) {
    throw AppError::coded("internal",
                          "Cannot read desktop permission settings: " + to_error(std::current_exception()).message());
  }
  std::optional<std::filesystem::path> override_path;
  if (const char* value = std::getenv("ORVEX_DESKTOP_WORKSPACE")) override_path = std::filesystem::path(value);
  const std::filesystem::path chosen =
      config::select_default_workspace_path(access.allowed_roots, permissions.sandbox_mode, override_path,
                                            instance::home_dir(), instance::state_root() / "workspaces" / "default");
  std::error_code ec;
  // An empty path names nothing to create; resolving it below reports it.
  if (!chosen.empty()) std::filesystem::create_directories(chosen, ec);
  if (ec) throw AppError::coded("io", "Cannot create the default workspace: " + ec.message());
  const std::filesystem::path canonical = std::filesystem::canonical(chosen, ec);
  if (ec) throw AppError::coded("io", "Default workspace is unavailable: " + ec.message());
  if (!std::filesystem::is_directory(canonical, ec)) {
    throw AppError::coded("internal", "Default workspace must be a directory");
  }
  return utf8_lossy(canonical.string());
}

void register_commands(CommandRegistry& registry) {
  register_types(registry);

  registry.add({.name = "codex_session_start", .mode = Mode::async, .result = "CodexSessionInfo"},
               params(shared<CodexManager>("codex"), shared<AgentCommandContext>("codex_context"), app(),
                      arg<CodexSessionStartRequest>("request", session_start_request_spec())),
               [](CodexManager& manager, AgentCommandContext& context, AppHandle&, const CodexSessionStartRequest& request) {
                 CodexSessionStartRequest prepared = prepare(manager, context, request);
                 return manager.start(context.page, std::move(prepared));
               });

  registry.add({.name = "codex_turn_start", .mode = Mode::async, .result = "CodexSessionInfo"},
               params(shared<CodexManager>("codex"), app(), arg<CodexTurnStartRequest>("request", turn_start_request_spec())),
               [](CodexManager& manager, AppHandle&, const CodexTurnStartRequest& request) { return manager.start_turn(request); });

  registry.add({.name = "codex_turn_send", .mode = Mode::async, .result = "CodexSessionInfo"},
               params(shared<CodexManager>("codex"), shared<AgentCommandContext>("codex_context"), app(),
                      arg<CodexTurnSendRequest>("request", turn_send_request_spec())),
               [](CodexManager& manager, AgentCommandContext& context, AppHandle&, const CodexTurnSendRequest& request) {
                 return send(manager, context, request);
               },
               fails_with<CodexTurnFailure>("CodexTurnFailure"));

  registry.add({.name = "codex_turn_interrupt", .mode = Mode::async, .result = "nothing"},
               params(shared<CodexManager>("codex"), shared<AgentCommandContext>("codex_context"),
                      shared<approvals::ApprovalBroker>("approvals"), app(),
                      arg<CodexSessionRequest>("request", session_request_spec())),
               [](CodexManager& manager, AgentCommandContext& context, approvals::ApprovalBroker& broker, AppHandle&,
                  const CodexSessionRequest& request) { interrupt_turn(manager, &broker, *context.page, request); });

  registry.add({.name = "codex_thread_compact", .mode = Mode::async, .result = "nothing"},
               params(shared<CodexManager>("codex"), shared<AgentCommandContext>("codex_context"), app(),
                      arg<CodexSessionStartRequest>("request", session_start_request_spec())),
               [](CodexManager& manager, AgentCommandContext& context, AppHandle&, const CodexSessionStartRequest& request) {
                 compact_thread_on_request(manager, context.page, prepare(manager, context, request));
               });

  registry.add({.name = "codex_thread_read", .mode = Mode::async, .result = "json"},
               params(shared<CodexManager>("codex"), arg<CodexThreadReadRequest>("request", thread_read_request_spec())),
               [](CodexManager& manager, const CodexThreadReadRequest& request) { return read_thread(manager, request); });

  registry.add({.name = "codex_thread_items_list", .mode = Mode::async, .result = "json"},
               params(shared<CodexManager>("codex"),
                      arg<CodexThreadItemsRequest>("request", thread_items_request_spec())),
               [](CodexManager& manager, const CodexThreadItemsRequest& request) {
                 return list_thread_items(manager, request);
               });

  registry.add({.name = "codex_turn_steer", .mode = Mode::async, .result = "nothing"},
               params(shared<CodexManager>("codex"), app(), arg<CodexSteerRequest>("request", steer_request_spec())),
               [](CodexManager& manager, AppHandle&, const CodexSteerRequest& request) { steer_turn(manager, request); });

  registry.add({.name = "codex_session_close", .mode = Mode::async, .result = "nothing"},
               params(shared<CodexManager>("codex"), shared<AgentCommandContext>("codex_context"),
                      arg<CodexSessionRequest>("request", session_request_spec())),
               [](CodexManager& manager, AgentCommandContext& context, const CodexSessionRequest& request) {
                 // The page closes a conversation so that its next send starts a fresh agent (with a
                 // changed approval mode, say): the agent stops and its lease is revoked, but the
                 // conversation is not ended for good.
                 manager.stop_agent(request.session_id);
                 // The conversation's copy of the subscription credential goes with its agent.
                 if (context.subscription) context.subscription->sync_from_session(request.session_id);
               });

  registry.add({.name = "codex_sessions_list", .mode = Mode::async, .result = "[CodexSessionRecord]"},
               params(shared<CodexManager>("codex"), shared<approvals::ApprovalBroker>("approvals"), app()),
               [](CodexManager& manager, approvals::ApprovalBroker& broker, AppHandle& app) {
                 // The page lists conversations when it opens: approvals an earlier run left open
                 // are closed first, so none shows as waiting for an agent that is gone.
                 try {
                   session::AppPage page(&app);
                   broker.expire_restored(page);
                 } catch (...) {
                   throw AppError::from_exception(std::current_exception());
                 }
                 return manager.list();
               });

  registry.add({.name = "codex_default_workspace", .mode = Mode::sync, .result = "text"}, params(),
               [] { return default_workspace(); });
}

}  // namespace orvex::codex
