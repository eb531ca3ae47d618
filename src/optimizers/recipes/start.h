// The start of a product GEPA recipe run: what it needs checked before any approval is asked
// (the recipe, its cookbook, uv, the agent vendor's sign-in, the API key, the optimizer plugin and
// runtime ready), then the run prepared (folder, configuration, record, pin) and held to the
// approved cap, "optimizer.run.queued" appended, the run's cancel switch registered with the
// service and its worker task spawned. Returns at once; the worker drives the run from there.
// Any thread.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

#include "approvals/approval_kind.h"
#include "optimizers/runs/families.h"
#include "optimizers/runs/models.h"
#include "optimizers/runs/service.h"

namespace orvex::optimizers::recipes {

/// The checks of a start before any approval, in order: the recipe's proposer profile, its
/// cookbook, uv, the agent vendor's sign-in, the recipe's API key, and the optimizer plugin and
/// runtime (PluginNotReady). Returns the approval of the start: the cap of the entry's limits and
/// the recipe's credentials.
RecipeApprovalRequest check_start(const OptimizerService& service, const nlohmann::json& entry,
                                  const std::string& recipe_id);

/// Starts one of the four GEPA recipes; throws PluginNotReady ("disabled"/"enable",
/// "not_installed"/"install", {phase}/"start") before anything is made, then the preparation's
/// errors. With `cap`, the generated configuration is held to it before the run is queued.
/// Returns the prepared run's record (as pinned) and its creation event, not sent.
RunOutcome start(const OptimizerService& service, OptimizerRecipeRunRequest request,
                 const std::optional<approvals::PaidComputeCap>& cap = std::nullopt);

}  // namespace orvex::optimizers::recipes
