// The start of a recipe of any family as the page asks for it: the recipe found in the combined
// catalog, the approval its family asks for (a family that gives none: the paid-compute cap
// derived from the recipe's limits and the credentials of the recipe credential table), the
// user's approvals through the approval broker (paid compute, then each credential the recipe
// reads, then the optimizer runtime when the run uses it and it is not ready), the family's
// start, and the granted approval recorded on the new run as stored at that moment.
//
// Every family's start goes through start_optimizer_recipe; nothing is created before every
// approval was granted. Stateless; any thread; each approval is awaited in turn on the caller's
// thread without holding a lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "approvals/approval_kind.h"
#include "optimizers/families.h"
#include "optimizers/models.h"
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

/// The approval a start of a recipe asks for when its family gives none: the cap of the entry's
/// "limits" and the recipe's credentials from the credential table; the local runtime takes part.
/// An evaluation entry ("algorithmId" "eval") has no such default: "local evaluation recipes are
/// not part of this build".
RecipeApprovalRequest limits_approval_request(const nlohmann::json& entry, std::string_view recipe_id);

/// The paid-compute grant of a start: its approval id and the cap it allows (the granted cap
/// when the user approved a lower one, else the requested cap).
struct RecipeStartApproval {
  std::string approval_id;
  approvals::PaidComputeCap cap;
};

/// The approvals of a recipe start, in order: paid compute (the cap and credentials of
/// `asked`), each credential, and, when the run uses the local runtime, the runtime's start when
/// `runtime_phase` is not "ready" (none: no runtime is looked at). Throws "optimizer recipe
/// `{id}` does not declare an enforceable paid-compute cap" and the broker's refusals; nothing is
/// created here.
RecipeStartApproval authorize_optimizer_recipe_start(session::PageEmitter& page, approvals::ApprovalBroker& broker,
                                                     const nlohmann::json& entry,
                                                     const OptimizerRecipeRunRequest& request,
                                                     const RecipeApprovalRequest& asked,
                                                     const std::function<std::string()>& runtime_phase);

/// {"approvalId", "cap": {"maxCostUsdMicros", "maxRollouts"} (null when absent),
/// "receiptViolation": false}.
nlohmann::json paid_compute_approval_record(const RecipeStartApproval& approval);

/// The page's recipe start: finds the recipe ("unknown optimizer recipe: {id}"), starts a
/// fixture recipe at once, otherwise takes the approval its family asks for
/// (`OptimizerService::recipe_approval_request`), authorizes, starts through the recipe's
/// family, publishes the creation event on `events` and records "paidComputeApproval" in the
/// stored run's usage.extra. Returns the run as stored afterwards.
OptimizerRunRecord start_optimizer_recipe(session::PageEmitter& page, approvals::ApprovalBroker& broker,
                                          const OptimizerService& service, const storage::CommittedEvents& events,
                                          const OptimizerRecipeRunRequest& request);

}  // namespace orvex::optimizers
