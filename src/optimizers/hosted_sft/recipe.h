// The hosted fine-tuning recipes as the recipe list offers them: the fixture (the whole hosted
// exchange without provider charges) and the Craftax and Banking77 Tinker recipes. Each entry is
// built afresh on every call, its availability from what can be configured now (the service's
// client, the base-model catalog, the Banking77 corpus); nothing is probed over the network. No
// state; safe from any thread.
#pragma once

#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvex::optimizers::hosted_sft {

inline constexpr const char* kFixtureRecipe = "sft.hosted.fixture.v1";
inline constexpr const char* kCraftaxRecipe = "sft.craftax.nemotron-nano.tinker.v1";
inline constexpr const char* kBanking77Recipe = "sft.banking77.nemotron-lightning.tinker.v1";

/// Whether the id is one of the three recipes (whole id, case-sensitive).
bool is_hosted_sft_recipe(std::string_view recipe_id);

/// The catalog title of a recipe ("" for another id).
std::string_view recipe_title(std::string_view recipe_id);

/// The three entries, fixture, Craftax, Banking77. None declares a cost ceiling ("costCeilingUsd"
/// null) or a rollout cap, so only the fixture, which starts without approvals, can start
/// through the shared recipe start. Never fails.
std::vector<nlohmann::json> recipe_catalog();

}  // namespace orvex::optimizers::hosted_sft
