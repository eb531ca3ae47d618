// The GEPA recipes' row of the optimizer service's recipe families: its catalog (the four
// product recipes), their start (the run prepared and handed to its worker) and the folders its
// runs live in (each cookbook's sibling "runs" folder).
#pragma once

#include "optimizers/runs/families.h"

namespace orvex::optimizers::recipes {

RecipeFamily gepa_recipe_family();

}  // namespace orvex::optimizers::recipes
