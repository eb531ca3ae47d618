// The approval policy's rules for host-side requests: which requests the configured policy
// ("never", "on-request", "untrusted") decides without asking the user, and what the operator
// is granted outside any conversation. Pure functions; the broker's authorize_host applies them.
#pragma once

#include <optional>
#include <string_view>

#include "approvals/approval_kind.h"

namespace orvex::approvals {

/// The decision that `policy` takes for `kind` without the user, or nothing (ask the user):
///   "never":      sidecar actions approved for the session, paid compute approved with its
///                 requested cap, everything else approved once;
///   "on-request": a sidecar "start" or "stop" approved for the session, nothing otherwise;
///   "untrusted":  nothing.
/// Throws Error "unsupported approval policy `{policy}`" for any other text. Texts compare
/// exactly.
std::optional<ApprovalDecision> auto_decision(std::string_view policy, const ApprovalKind& kind);

/// What a request of the operator outside any conversation gets: paid compute its requested
/// cap, a sidecar action approval for the session, anything else approval once.
ApprovalDecision operator_decision(const ApprovalKind& kind);

}  // namespace orvex::approvals
