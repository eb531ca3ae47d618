// The policy in front of the approval broker for plugin changes and paid recipe starts: how a
// plugin action and a paid start of a prepared recipe run are described as approval requests
// (with the texts the user sees), and which of them the configured approval policy grants
// without asking. "never" grants everything, "on-request" only the safe plugin actions
// (enabling and disabling, and starting or stopping an idle runtime), "untrusted" nothing.
//
// Pure functions; safe to use from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "approvals/approval_kind.h"
#include "plugins/registry.h"

namespace orvex::plugins::policy {

/// The approval request of a plugin action on the catalog entry `entry`: its effect text, the
/// given active-run count, digest and retention text, and whether a remembered approval may be
/// offered. For "install" and "update" it also names the download size and the package index.
approvals::ApprovalKind plugin_kind(std::string_view action, const CatalogEntry& entry, std::uint32_t active_runs,
                                    std::optional<std::string> digest, std::string retention);

/// The paid-compute approval request of a prepared recipe run: the cost cap in micro-dollars
/// (usd_to_micros of `max_cost_usd`), the rollout cap, the recipe's dataset and evaluator, the
/// proposer model, the timeout and the one credential name the run uses.
approvals::ApprovalKind compute_kind(std::string recipe_id, std::string preparation_digest,
                                     std::uint64_t max_rollouts, std::string proposer_model,
                                     std::uint64_t timeout_seconds, double max_cost_usd);

/// US dollars as micro-dollars, rounded half away from zero; negative and NaN give 0, values
/// beyond the range the largest unsigned 64-bit value.
std::uint64_t usd_to_micros(double usd);

/// The decision the approval `policy` takes for `kind` without asking the user, or nothing when
/// the user must be asked. Throws Error "unsupported approval policy `{policy}`" for a policy
/// other than "never", "on-request" and "untrusted" (exact).
std::optional<approvals::ApprovalDecision> auto_decision(std::string_view policy, const approvals::ApprovalKind& kind,
                                                         std::uint32_t active_runs);

}  // namespace orvex::plugins::policy
