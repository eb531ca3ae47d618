/*
 * Describes the hosted fine-tuning recipes as catalog rows and tells which ids belong to them.
 * Building the catalog first runs the probes, then hands each row the failure found for it, if
 * there was one, so a recipe that cannot start is still listed. The id check, the titles and the
 * rows each name the recipes separately, and a new recipe has to be added to all three.
 */
#include "optimizers/hosted_sft/recipe.h"

#include "optimizers/cloud/sft_client.h"
#include "optimizers/hosted_sft/slots.h"
#include "optimizers/runs/availability.h"
#include "optimizers/runs/tinker_catalog.h"

namespace orvex::optimizers::hosted_sft {

using nlohmann::json;

namespace {

// The probes return nothing and drop what they load, so an exception is their one way to report a
// failure.
void client_configured() { (void)cloud::SftOptimizerClient::from_env(); }
void catalog_loads() { (void)TinkerBaseModelCatalog::load(); }
void corpus_present() { (void)banking77_source(); }

// A row is built the same way whether or not the recipe can start; set_availability then adds the
// outcome to it. The title is looked up by id, so an id recipe_title does not know would give a
// row with an empty title.
json entry(const char* id, const char* task, const std::optional<std::string>& unavailable, json limits,
           json prerequisites) {
  json row{{"id", id},
           {"title", std::string(recipe_title(id))},
           {"algorithmId", "sft"},
           {"task", task},
           {"limits", std::move(limits)},
           {"credentialInputs", json::array()},
           {"prerequisites", std::move(prerequisites)}};
  set_availability(row, unavailable);
  return row;
}

}  // namespace

// Compares whole ids, case included, so a prefix or another spelling is refused.
bool is_hosted_sft_recipe(std::string_view recipe_id) {
  return recipe_id == kFixtureRecipe || recipe_id == kCraftaxRecipe || recipe_id == kBanking77Recipe;
}

// The views point at string literals and stay valid for the life of the program. An unknown id
// gives an empty title, not an error.
std::string_view recipe_title(std::string_view recipe_id) {
  if (recipe_id == kFixtureRecipe) return "Hosted SFT fixture";
  if (recipe_id == kCraftaxRecipe) return "Craftax Nemotron 3.5 Lightning Tinker SFT";
  if (recipe_id == kBanking77Recipe) return "Banking77 Nemotron Lightning Tinker SFT";
  return "";
}

std::vector<json> recipe_catalog() {
  // Each entry names the first thing it misses, as its probe reports it.
  const std::optional<std::string> fixture = probe_failure(client_configured);
  // The argument order decides which failure is named: with both the model catalog and the client
  // settings missing, the row reports the catalog.
  const std::optional<std::string> craftax = first_failure(catalog_loads, client_configured);
  const std::optional<std::string> banking77 = first_failure(catalog_loads, client_configured, corpus_present);

  // These texts only tell the reader what a recipe needs; availability comes from the probes
  // above, so rewording them changes no check.
  const char* service_url = "ORVEX_OPTIMIZERS_SFT_SERVICE_URL (or local http://127.0.0.1:8878)";
  const char* token = "ORVEX_OPTIMIZERS_SFT_SERVICE_TOKEN";
  const char* tinker_key = "TINKER_API_KEY held by the Zazeveridu-vize executor";
  // The limits repeat by hand values that config.cpp writes into the run documents, such as steps
  // 16, 33 and 66 with seeds 501 and 502 for Craftax. Change both together, or the catalog will
  // announce a different run from the one submitted.
  return {
      entry(kFixtureRecipe, "hosted", fixture,
            {{"backend", "fixture"},
             {"checkpointSteps", json::array({10, 20})},
             {"campaignRolloutsPerCheckpoint", 2},
             {"costCeilingUsd", nullptr},
             {"costNotice", "Fixture backend; no provider charges. Requires the public Optimizers SFT service."}},
            json::array({"ORVEX_OPTIMIZERS_SFT_SERVICE_URL", token})),
      entry(kCraftaxRecipe, "craftax", craftax,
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
      entry(kBanking77Recipe, "banking77", banking77,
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
