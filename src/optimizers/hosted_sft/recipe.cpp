#include "optimizers/hosted_sft/recipe.h"

#include "optimizers/cloud/sft_client.h"
#include "optimizers/hosted_sft/slots.h"
#include "optimizers/tinker_catalog.h"

namespace orvex::optimizers::hosted_sft {

using nlohmann::json;

namespace {

template <class F>
bool succeeds(F&& probe) {
  try {
    probe();
    return true;
  } catch (const std::exception&) {
    // The entry carries no reason; its prerequisites list what is needed.
    return false;
  }
}

bool client_configured() {
  return succeeds([] { (void)cloud::SftOptimizerClient::from_env(); });
}
bool catalog_loads() {
  return succeeds([] { (void)TinkerBaseModelCatalog::load(); });
}

json entry(const char* id, const char* task, bool available, json limits, json prerequisites) {
  return {{"id", id},
          {"title", std::string(recipe_title(id))},
          {"algorithmId", "sft"},
          {"task", task},
          {"availability", available ? "available" : "unavailable"},
          {"limits", std::move(limits)},
          {"credentialInputs", json::array()},
          {"prerequisites", std::move(prerequisites)}};
}

}  // namespace

bool is_hosted_sft_recipe(std::string_view recipe_id) {
  return recipe_id == kFixtureRecipe || recipe_id == kCraftaxRecipe || recipe_id == kBanking77Recipe;
}

std::string_view recipe_title(std::string_view recipe_id) {
  if (recipe_id == kFixtureRecipe) return "Hosted SFT fixture";
  if (recipe_id == kCraftaxRecipe) return "Craftax Nemotron 3.5 Lightning Tinker SFT";
  if (recipe_id == kBanking77Recipe) return "Banking77 Nemotron Lightning Tinker SFT";
  return "";
}

std::vector<json> recipe_catalog() {
  const bool fixture_available = client_configured();
  const bool craftax_available = catalog_loads() && client_configured();
  const bool banking77_available =
      catalog_loads() && client_configured() && succeeds([] { (void)banking77_source(); });

  const char* service_url = "ORVEX_OPTIMIZERS_SFT_SERVICE_URL (or local http://127.0.0.1:8878)";
  const char* token = "ORVEX_OPTIMIZERS_SFT_SERVICE_TOKEN";
  const char* tinker_key = "TINKER_API_KEY held by the Zazeveridu-vize executor";
  return {
      entry(kFixtureRecipe, "hosted", fixture_available,
            {{"backend", "fixture"},
             {"checkpointSteps", json::array({10, 20})},
             {"campaignRolloutsPerCheckpoint", 2},
             {"costCeilingUsd", nullptr},
             {"costNotice", "Fixture backend; no provider charges. Requires the public Optimizers SFT service."}},
            json::array({"ORVEX_OPTIMIZERS_SFT_SERVICE_URL", token})),
      entry(kCraftaxRecipe, "craftax", craftax_available,
            {{"backend", "tinker"},
             {"checkpointSteps", json::array({16, 33, 66})},
             {"trainingSteps", 66},
             {"campaignRolloutsPerCheckpoint", 2},
             {"evalSeeds", json::array({501, 502})},
             {"costCeilingUsd", nullptr},
             {"costNotice",
              "Hosted Tinker + local Craftax slot. Student id from docs/sft_tinker_base_models.toml (default 3.5 "
              "Lightning)."}},
            json::array({service_url, token, tinker_key, "Craftax gold / Playfold on 127.0.0.1:8098"})),
      entry(kBanking77Recipe, "banking77", banking77_available,
            {{"backend", "tinker"},
             {"checkpointSteps", json::array({10, 20, 30})},
             {"campaignRolloutsPerCheckpoint", 2},
             {"datasetShards", json::array({"train_a", "train_b"})},
             {"evalSeeds", json::array({1, 2})},
             {"evaluationPlanRef", "banking77_eval.v1"},
             {"costCeilingUsd", nullptr},
             {"costNotice",
              "Hosted Tinker training plus banking77_classify campaign rollouts. Provider charges apply."}},
            json::array({service_url, token, tinker_key, "ORVEX_SFT_BANKING77_TRAIN_JSONL",
             "banking77_classify container on 127.0.0.1:8110"})),
  };
}

}  // namespace orvex::optimizers::hosted_sft
