// The algorithm list, the recipe catalog and recipe starts, through the recipe families table.
#include "core/error.h"
#include "optimizers/runs/control_state.h"
#include "optimizers/runs/recipe_start.h"
#include "optimizers/runs/service.h"

namespace orvex::optimizers {

std::shared_ptr<const RecipeFamilies> OptimizerService::families() const {
  std::lock_guard lock(controls_->families_mutex);
  return controls_->families;
}

void OptimizerService::use_recipe_families(RecipeFamilies families) const {
  auto replacement = std::make_shared<const RecipeFamilies>(std::move(families));
  std::lock_guard lock(controls_->families_mutex);
  controls_->families = std::move(replacement);
}

nlohmann::json OptimizerService::list_algorithms() const { return algorithm_list(*families()); }

namespace {

// An entry whose start would be refused for want of a cap is listed unavailable with that reason
// (whatever else it lacks), so it is never offered: a recipe of a family that leaves the cap to
// the limits and whose limits bound neither cost nor rollouts.
void mark_uncapped(nlohmann::json& entry) {
  auto id = entry.find("id");
  if (id == entry.end() || !id->is_string() || is_fixture_recipe(id->get<std::string>())) return;
  auto limits = entry.find("limits");
  if (is_enforceable(limits_paid_compute_cap(limits == entry.end() ? nlohmann::json() : *limits))) return;
  entry["availability"] = "unavailable";
  entry["availabilityReason"] = "the recipe does not declare an enforceable paid-compute cap";
}

}  // namespace

std::vector<nlohmann::json> OptimizerService::list_recipes() const {
  std::vector<nlohmann::json> entries;
  for (const RecipeFamily& family : *families()) {
    if (!family.catalog) continue;
    for (nlohmann::json& entry : family.catalog()) {
      if (!family.approval_request) mark_uncapped(entry);
      entries.push_back(std::move(entry));
    }
  }
  return entries;
}

RunOutcome OptimizerService::start_recipe(const OptimizerRecipeRunRequest& request,
                                          const std::optional<approvals::PaidComputeCap>& lowered) const {
  // Nothing is created for a worker that could not start any more.
  refuse_when_stopping();
  std::shared_ptr<const RecipeFamilies> table = families();
  for (const RecipeFamily& family : *table) {
    if (!family.starts || !family.start || !family.starts(request.recipe_id)) continue;
    if (!lowered) return family.start(*this, request);
    if (!family.start_capped) {
      throw Error("optimizer recipe `" + request.recipe_id + "` cannot be held to a lower cap than it declares");
    }
    return family.start_capped(*this, request, *lowered);
  }
  throw Error("unknown optimizer recipe: " + request.recipe_id);
}

}  // namespace orvex::optimizers
