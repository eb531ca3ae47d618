// What the approvals area adds to the command table: codex_approval_resolve, through which the
// page delivers the user's decision on a pending approval, and the record of its argument.
#pragma once

#include <string>

#include "core/json_reader.h"

namespace orvex::contract {
class CommandRegistry;
}

namespace orvex::session {
class PageEmitter;
}

namespace orvex::approvals {

class ApprovalBroker;

/// The page's decision on one approval: {"sessionId", "approvalId", "decision"}.
struct CodexApprovalDecisionRequest {
  std::string session_id;
  std::string approval_id;
  std::string decision;  ///< "once", "always", "reject", "always-this-session", "always-this-workspace"
};
const json::RecordSpec<CodexApprovalDecisionRequest>& decision_request_spec();

/// Applies the page's decision: ApprovalBroker::decision_from_shell, then resolve. Throws
/// their errors unchanged, except that a requester that is gone (RequesterGone in the chain)
/// gives the AppError it names.
void resolve_page_decision(ApprovalBroker& broker, session::PageEmitter& page,
                           const CodexApprovalDecisionRequest& request);

void register_commands(contract::CommandRegistry& registry);

}  // namespace orvex::approvals
