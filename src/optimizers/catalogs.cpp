// The algorithm list, the recipe catalog and recipe starts, through the recipe families table.
#include "core/error.h"
#include "optimizers/control_state.h"
#include "optimizers/service.h"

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

std::vector<nlohmann::json> OptimizerService::list_recipes() const {
  std::vector<nlohmann::json> entries;
  for (const RecipeFamily& family : *families()) {
    if (!family.catalog) continue;
    for (nlohmann::json& entry : family.catalog()) entries.push_back(std::move(entry));
  }
  return entries;
}

RunOutcome OptimizerService::start_recipe(const OptimizerRecipeRunRequest& request) const {
  // Nothing is created for a worker that could not start any more.
  refuse_when_stopping();
  std::shared_ptr<const RecipeFamilies> table = families();
  for (const RecipeFamily& family : *table) {
    if (family.starts && family.start && family.starts(request.recipe_id)) return family.start(*this, request);
  }
  throw Error("unknown optimizer recipe: " + request.recipe_id);
}

}  // namespace orvex::optimizers
