/*
 * Carries the user's answer from the page command codex_approval_resolve to the shared
 * ApprovalBroker. The argument is read through decision_request_spec, then resolve_page_decision
 * turns its text into an ApprovalDecision and has the broker deliver it. The only state kept here
 * is that spec; a failure leaves as an exception.
 */
#include "approvals/commands.h"

#include "approvals/broker.h"
#include "contract/registry.h"
#include "core/app_error.h"
#include "core/error.h"
#include "session/app_page.h"

namespace orvex::approvals {

using namespace contract;

const json::RecordSpec<CodexApprovalDecisionRequest>& decision_request_spec() {
  using R = CodexApprovalDecisionRequest;
  // Built on the first call and kept for the process, so the returned reference stays valid; the
  // language makes that first initialization thread-safe.
  static const json::RecordSpec<R> spec = json::RecordSpec<R>("CodexApprovalDecisionRequest")
                                              .field("sessionId", &R::session_id)
                                              .field("approvalId", &R::approval_id)
                                              .field("decision", &R::decision);
  return spec;
}

void resolve_page_decision(ApprovalBroker& broker, session::PageEmitter& page,
                           const CodexApprovalDecisionRequest& request) {
  // Must come first, because the text's meaning depends on the pending kind. The approval can
  // still close before resolve runs, which then throws by itself.
  ApprovalDecision decision = broker.decision_from_shell(request.approval_id, request.decision);
  try {
    broker.resolve(page, request.session_id, request.approval_id, decision);
  } catch (const Error& error) {
    if (const RequesterGone* gone = error.find<RequesterGone>()) {
      throw AppError::coded(gone->code, gone->message, error.debug());
    }
    // Rethrows the original exception object, so its type and chain survive.
    throw;
  }
}

void register_commands(CommandRegistry& registry) {
  registry.structure("CodexApprovalDecisionRequest", "orvex::approvals")
      .field("session_id", "text")
      .field("approval_id", "text")
      .field("decision", "text");

  registry.add({.name = "codex_approval_resolve", .mode = Mode::async, .result = "nothing"},
               params(shared<ApprovalBroker>("approvals"), app(),
                      arg<CodexApprovalDecisionRequest>("request", decision_request_spec())),
               [](ApprovalBroker& broker, AppHandle& app, const CodexApprovalDecisionRequest& request) {
                 // The broker's events reach the page through the handle when it journals nothing.
                 session::AppPage page(&app);
                 resolve_page_decision(broker, page, request);
               });
}

}  // namespace orvex::approvals
