// The GEPA recipes' row of the optimizer service's recipe families: its catalog (the four
// product recipes) and the folders its runs live in (each cookbook's sibling "runs" folder).
// Starting a GEPA recipe through the family arrives with the recipe start and its worker.
#pragma once

#include "optimizers/families.h"

namespace orvex::optimizers::recipes {

RecipeFamily gepa_recipe_family();

}  // namespace orvex::optimizers::recipes
