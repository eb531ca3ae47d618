// The agent's requests for permission (to run a command, change files, use a capability) and
// their answers. The event pump recognises such requests, answers them at once where the
// approval policy "never" allows it, and otherwise registers each with the approval broker,
// which asks the user; a CodexResolver then turns the user's decision, or the approval's expiry,
// into the JSON-RPC answer the waiting agent reads.
//
// The agent names its decisions itself ("accept", "acceptForSession", "decline", ...); every
// answer picks one of the decisions the request advertised, so the agent never receives a word
// it did not offer.
//
// The functions are pure. A CodexResolver holds no state of its own beyond what it was made
// with; it may be called from any thread, and each answer is one whole line on the agent's input.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "approvals/approval_kind.h"
#include "approvals/broker.h"
#include "codex/transport.h"

namespace orvex::codex {

/// The JSON-RPC error code of a refused approval request.
inline constexpr int kApprovalRefusedCode = -32602;
/// The JSON-RPC error code of a server request the application does not support.
inline constexpr int kUnsupportedRequestCode = -32601;

/// "permissions/request", "execCommandApproval", or a method ending in "/requestApproval" or
/// "/request_approval" (case-sensitive).
bool is_approval_method(std::string_view method);

/// The advertised decisions: the first of params["availableDecisions"],
/// params["available_decisions"], "/item/availableDecisions" and "/item/available_decisions"
/// that exists; its string elements in order when it is an array, else none.
std::vector<std::string> approval_decisions(const nlohmann::json& params);

/// The policy amendment the request advertises among its decisions: the object element
/// {"acceptWithExecpolicyAmendment": {...}} of the advertised list, as sent; none when absent.
std::optional<nlohmann::json> advertised_amendment(const nlohmann::json& params);

/// The shell-command approval shown to the user: the method, a one-line detail, the scope (the
/// working folder, else the path) and whether a remembered approval is offered (a remembered
/// decision word, or a policy amendment).
approvals::ApprovalKind shell_approval_kind(std::string_view method, const nlohmann::json& params,
                                            const std::vector<std::string>& decisions);

/// The advertised decision that stands for `wanted` ("once", "always" or "reject"): the first
/// of its candidates present in `decisions`. Throws "the app-server does not support {wanted}
/// for this request" when none is, "unsupported approval decision: {wanted}" for another word.
std::string select_approval_decision(const std::vector<std::string>& decisions, std::string_view wanted);

/// {"jsonrpc": "2.0", "id": id, "result": {"decision": decision}}; the decision is a word, or
/// the advertised amendment object.
nlohmann::json decision_answer(const nlohmann::json& id, const nlohmann::json& decision);
/// {"jsonrpc": "2.0", "id": id, "error": {"code": code, "message": message}}.
nlohmann::json error_answer(const nlohmann::json& id, int code, const std::string& message);

/// The answer under the policy "never": the "always" decision, else the "once" decision, else
/// the refusal "Cannot automatically approve this request: {why once failed}".
nlohmann::json automatic_approval_response(const std::vector<std::string>& decisions, const nlohmann::json& id);

/// The answer of an approval nobody will decide: the first of "decline", "reject", "deny",
/// "cancel", "no" that was advertised, else the refusal "No supported rejection decision".
nlohmann::json rejection_response(const std::vector<std::string>& decisions, const nlohmann::json& id);

/// What the user is told when a decision finds the conversation's agent stopped.
inline constexpr std::string_view kAgentGoneMessage =
    "This task's local agent is no longer running. Start a new turn to reconnect.";

/// Delivers the broker's answer on one agent request to the agent.
class CodexResolver final : public approvals::ApprovalResolver {
 public:
  /// `amendment`: the request's advertised_amendment, which answers a remembered approval when
  /// no remembered decision word is offered.
  CodexResolver(std::vector<std::string> decisions, nlohmann::json request_id, std::shared_ptr<AgentInput> input,
                std::optional<nlohmann::json> amendment = std::nullopt)
      : decisions_(std::move(decisions)),
        request_id_(std::move(request_id)),
        input_(std::move(input)),
        amendment_(std::move(amendment)) {}

  /// Writes the advertised decision that stands for the user's and returns it (for the
  /// amendment: its object, returned as "acceptWithExecpolicyAmendment"). Throws "Codex
  /// cannot resolve a capped paid-compute approval" for a capped decision and the selection's
  /// error (nothing written then), or, when the agent is gone, kAgentGoneMessage marked
  /// RequesterGone ("codex_session_unhealthy") over the write error over SessionDetached.
  std::optional<std::string> resolve(const approvals::ApprovalDecision& decision) override;

  /// Writes rejection_response and returns the decision it carries (none for the refusal).
  /// Throws the write error over SessionDetached. The reason is not sent.
  std::optional<std::string> expire(const std::string& reason) override;

 private:
  void write(const nlohmann::json& answer);

  std::vector<std::string> decisions_;
  nlohmann::json request_id_;
  std::shared_ptr<AgentInput> input_;
  std::optional<nlohmann::json> amendment_;
};

}  // namespace orvex::codex
