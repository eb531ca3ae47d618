// The start of a recipe of any family as the page asks for it: the recipe found in the combined
// catalog, refused at once when it is listed unavailable or its family's checks fail (missing
// prerequisites, credentials, a busy slot), then the user's approvals through the approval broker
// (paid compute, then each credential the run hands its processes), the family's start under the
// cap the user allowed, and the grant recorded on the new run as stored at that moment. Also the
// one way any paid-compute approval of the optimizers is asked (recipe starts, cloud runs).
//
// Nothing is created before every approval was granted, and no approval is asked for a start
// that cannot run. Stateless; any thread; each approval is awaited in turn on the caller's thread
// without holding a lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "approvals/approval_kind.h"
#include "optimizers/runs/families.h"
#include "optimizers/runs/models.h"
#include "storage/committed_events.h"

namespace orvex::approvals {
class ApprovalBroker;
}
namespace orvex::session {
class PageEmitter;
}

namespace orvex::optimizers {

class OptimizerService;

/// The two fixture recipes, started without any approval.
bool is_fixture_recipe(std::string_view recipe_id);

/// US dollars to micro-dollars, halves away from zero, saturating; 0 for a value that is not
/// finite or not positive.
std::uint64_t usd_to_micros(double usd);

/// The cap of a limits object: cost from "maxCostUsd" (else, only when that member is absent,
/// "costCeilingUsd"), counted when a finite number above 0; rollouts from the first of
/// "maxTotalRollouts", "maxTotalEnvironmentRollouts", "maxSearchRollouts" that is a non-negative
/// integer.
approvals::PaidComputeCap limits_paid_compute_cap(const nlohmann::json& limits);

/// Whether a cap bounds anything: a cost above 0 micro-dollars or more than 0 rollouts.
bool is_enforceable(const approvals::PaidComputeCap& cap);

/// The approval a start of a recipe asks for when its family gives none: the cap of the entry's
/// "limits" and the recipe's credentials from the credential table. An evaluation entry
/// ("algorithmId" "eval") has no such default: "local evaluation recipes are not part of this
/// build".
RecipeApprovalRequest limits_approval_request(const nlohmann::json& entry, std::string_view recipe_id);

/// The trimmed session reference, none when blank.
std::optional<std::string> trimmed_session(const std::optional<std::string>& session_ref);
/// "Agent session {session}", else "Forgeway operator".
std::string requesting_agent(const std::optional<std::string>& session);

/// Asks the paid-compute approval `asked` in `session` (the broker decides how) and returns its
/// grant: the approval id and the cap allowed, the granted cap held to the asked one. Throws the
/// broker's refusals.
PaidComputeGrant authorize_paid_compute(session::PageEmitter& page, approvals::ApprovalBroker& broker,
                                        const approvals::PaidCompute& asked,
                                        const std::optional<std::string>& session);

/// The approver of a cloud run's creation for `session_ref`: refuses without a session ("cloud
/// optimizer runs need the session whose conversation approves their paid compute") or without
/// a broker, else asks through it.
std::function<PaidComputeGrant(const approvals::PaidCompute&)> session_paid_compute_approver(
    session::PageEmitter& page, approvals::ApprovalBroker* broker, const std::optional<std::string>& session_ref);

/// The approvals of a recipe start, in order: paid compute (the cap and credentials of `asked`),
/// then each credential. Throws "optimizer recipe `{id}` does not declare an enforceable
/// paid-compute cap" before asking anything, and the broker's refusals; nothing is created here.
PaidComputeGrant authorize_optimizer_recipe_start(session::PageEmitter& page, approvals::ApprovalBroker& broker,
                                                  const nlohmann::json& entry,
                                                  const OptimizerRecipeRunRequest& request,
                                                  const RecipeApprovalRequest& asked);

/// The page's recipe start: finds the recipe ("unknown optimizer recipe: {id}"), starts a
/// fixture recipe at once, refuses a recipe listed unavailable ("optimizer recipe `{id}` is
/// unavailable: {reason}"), otherwise takes the checks and approval its family asks for
/// (`OptimizerService::recipe_approval_request`), authorizes, starts through the recipe's family
/// under the allowed cap, publishes the creation event on `events` and records
/// "paidComputeApproval" in the stored run's usage.extra. Returns the run as stored afterwards.
OptimizerRunRecord start_optimizer_recipe(session::PageEmitter& page, approvals::ApprovalBroker& broker,
                                          const OptimizerService& service, const storage::CommittedEvents& events,
                                          const OptimizerRecipeRunRequest& request);

}  // namespace orvex::optimizers
