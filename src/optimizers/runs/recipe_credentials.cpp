#include "optimizers/runs/recipe_credentials.h"

namespace orvex::optimizers {

std::vector<std::string> optimizer_recipe_credentials(std::string_view recipe_id) {
  // The Craftax GEPA recipe's candidate policy reads the same key the Banking77 runs do: its
  // worker hands it to the recipe process, so the start asks for it too.
  if (recipe_id.starts_with("gepa.banking77.") || recipe_id == "gepa.craftax.smoke.v1") return {"OPENAI_API_KEY"};
  if (recipe_id == "vask.craftax.hosted.v1") return {"OPTIMIZERS_BETA_SERVICE_TOKEN"};
  if (recipe_id == "sft.craftax.gpt-oss.smoke.v1") return {"GROQ_API_KEY", "TINKER_API_KEY"};
  if (recipe_id == "sft.hosted.fixture.v1" || recipe_id == "sft.craftax.nemotron-nano.tinker.v1" ||
      recipe_id == "sft.banking77.nemotron-lightning.tinker.v1") {
    return {"ORVEX_OPTIMIZERS_SFT_SERVICE_TOKEN"};
  }
  return {};
}

}  // namespace orvex::optimizers
