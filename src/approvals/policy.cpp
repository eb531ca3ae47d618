/*
 * Maps a request's kind, and in auto_decision the policy text too, to a decision without keeping
 * any state. Under "never" auto_decision defers to operator_decision, so changing what the
 * operator gets also changes that policy.
 */
#include "approvals/policy.h"

#include <string>

#include "core/error.h"

namespace orvex::approvals {

std::optional<ApprovalDecision> auto_decision(std::string_view policy, const ApprovalKind& kind) {
  // "never" grants what the operator would be granted: everything, paid compute within the cap
  // it asked for.
  if (policy == "never") return operator_decision(kind);
  if (policy == "on-request") {
    const auto* sidecar = kind.as<SidecarLifecycle>();
    // Another sidecar action, say "restart", ends at nullopt just as paid compute does.
    if (sidecar && (sidecar->action == "start" || sidecar->action == "stop")) {
      return ApprovalDecision::approve(ApprovalScope::session);
    }
    return std::nullopt;
  }
  if (policy == "untrusted") return std::nullopt;
  // A text in another letter case, such as "Never", also lands here instead of silently asking the
  // user.
  throw Error("unsupported approval policy `" + std::string(policy) + "`");
}

ApprovalDecision operator_decision(const ApprovalKind& kind) {
  if (const auto* compute = kind.as<PaidCompute>()) return ApprovalDecision::approve_with_cap(compute->requested_cap);
  if (kind.as<SidecarLifecycle>()) return ApprovalDecision::approve(ApprovalScope::session);
  return ApprovalDecision::approve(ApprovalScope::once);
}

}  // namespace orvex::approvals
