// The family table: the one file that names every recipe family folder. The run core reaches the
// families only through the rows and keys made here.
#include <exception>
#include <string>
#include <vector>

#include "optimizers/eval_recipes/start.h"
#include "optimizers/hosted_sft/start.h"
#include "optimizers/hosted_vask/start.h"
#include "optimizers/recipes/catalog.h"
#include "optimizers/recipes/family.h"
#include "optimizers/runs/families.h"
#include "optimizers/sft_recipes/catalog.h"
#include "optimizers/sft_recipes/start.h"

namespace orvex::optimizers {

namespace {

template <class F>
void add_resolved(std::vector<std::string>& values, F&& resolve) {
  try {
    values.push_back(resolve());
  } catch (const std::exception&) {
    // Not configured: nothing of it to hide.
  }
}

}  // namespace

RecipeFamilies builtin_recipe_families() {
  RecipeFamilies families;
  families.push_back(recipes::gepa_recipe_family());
  families.push_back(hosted_vask::family());
  families.push_back(sft_recipes::family());
  families.push_back(hosted_sft::family());
  // The evaluation family comes last: its catalog ends the recipe list.
  families.push_back(eval_recipes::family());
  return families;
}

std::vector<std::string> builtin_family_secrets() {
  std::vector<std::string> values;
  add_resolved(values, [] { return recipes::resolve_secret("OPENAI_API_KEY"); });
  add_resolved(values, [] { return sft_recipes::resolve_secret("GROQ_API_KEY"); });
  add_resolved(values, [] { return sft_recipes::resolve_secret("TINKER_API_KEY"); });
  return values;
}

}  // namespace orvex::optimizers
