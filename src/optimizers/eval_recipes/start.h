// The start of an evaluation run (checks, worker manifest, run record, cancel switch, worker
// thread), the approval a paid recipe asks for, and the family's row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "approvals/approval_kind.h"
#include "optimizers/eval_recipes/worker.h"
#include "optimizers/runs/families.h"
#include "optimizers/runs/models.h"

namespace orvex::optimizers {
class OptimizerService;
struct RunOutcome;
}  // namespace orvex::optimizers

namespace orvex::optimizers::eval_recipes {

/// (cost cap in US dollars, trial count) of a run of `entry` over the staged set.
std::pair<double, std::uint64_t> paid_compute_bounds(const nlohmann::json& entry,
                                                    const std::optional<std::string>& candidate_set_id);

/// The cap of those bounds, both members present (the cost in micro-dollars as the recipe start
/// converts it), and as the approval's requested cap {"maxCostUsdMicros", "maxRollouts"}.
approvals::PaidComputeCap paid_compute_cap(const std::pair<double, std::uint64_t>& bounds);
nlohmann::json requested_cap(const std::pair<double, std::uint64_t>& bounds);

/// What a start of a paid recipe asks the user to approve: the cap of its bounds over the staged
/// set, the entry's "credentialInputs" (string elements, in order), and no runtime approval (the
/// evaluation module runs on its own interpreter). Throws the bounds' failures.
RecipeApprovalRequest approval_request(const nlohmann::json& entry, const OptimizerRecipeRunRequest& request);

/// Starts an evaluation run: checks, worker manifest, run record, cancel switch, worker thread.
/// Returns the created run and its event (not sent).
RunOutcome start(const OptimizerService& service, const OptimizerRecipeRunRequest& request,
                 const EvalSettings& settings = {});

/// The evaluation family's row of the family table: last in the catalog, its recipe ids and
/// start (reached through the shared recipe start, which approves the paid recipes first), the
/// approval of a start (approval_request), the PAUSE marker, and {evaluation home}/runs as its
/// run root.
RecipeFamily family(const EvalSettings& settings = {});

}  // namespace orvex::optimizers::eval_recipes
