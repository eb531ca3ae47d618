// The credential variables each recipe id needs, for every recipe family: a fixed table the
// recipe start asks the user to approve one by one. Pure; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvex::optimizers {

/// "OPENAI_API_KEY" for any id starting "gepa.banking77." and for "gepa.craftax.smoke.v1"; the
/// hosted and fine-tuning ids their service tokens; every other id none.
std::vector<std::string> optimizer_recipe_credentials(std::string_view recipe_id);

}  // namespace orvex::optimizers
