// The product's four GEPA recipes as fixed data: the catalog the optimizer page lists, the two
// proposer profiles, run ids, the hard limits of each task, and the look-ups a run makes on the
// local machine before it starts (its API key, the agent vendor's home, the cookbook folders,
// uv). An entry's availability and its reason come from its cookbook folder, then the
// OPENAI_API_KEY every start needs, the first missing one named.
// Nothing here keeps state: every call reads the environment and the file system afresh,
// so any thread may call any function at any time.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvex::optimizers::recipes {

inline constexpr std::string_view kBanking77Smoke = "gepa.banking77.smoke.v1";
inline constexpr std::string_view kBanking77Luna = "gepa.banking77.luna.v1";
inline constexpr std::string_view kBanking77Sol = "gepa.banking77.sol.v1";
inline constexpr std::string_view kCraftaxSmoke = "gepa.craftax.smoke.v1";

/// The proposer tier of a GEPA recipe.
enum class ProposerProfile { Luna, Sol };

/// "luna_med" / "sol_med": the policy config name and the profile part of a run id.
std::string_view config_name(ProposerProfile profile);
/// "gpt-5.6-luna" / "gpt-5.6-sol".
std::string_view proposer_model(ProposerProfile profile);
/// "Luna medium" / "Sol medium".
std::string_view profile_label(ProposerProfile profile);
/// "medium" for both.
std::string_view reasoning_effort(ProposerProfile profile);
/// The profile of one of the four recipes; else "unknown product-owned GEPA recipe: {id}".
ProposerProfile profile_for_recipe(std::string_view recipe_id);

/// "banking77_gepa_{config}_" and the first 8 hex digits of a new v4 UUID.
std::string recipe_run_id(ProposerProfile profile);
/// "craftax_gepa_luna_med_" and the first 8 hex digits of a new v4 UUID.
std::string craftax_run_id();

/// The limits objects of the Banking77 and Craftax tasks (camelCase keys).
nlohmann::json recipe_limits();
nlohmann::json craftax_recipe_limits();

/// The four catalog entries, availability decided by the cookbook folders and the API key.
nlohmann::json recipe_catalog();

/// The recipe's API key: only "OPENAI_API_KEY" may be asked for; the process environment first
/// (unless blank), then the trusted env file. The value is never logged or written anywhere.
std::string resolve_secret(std::string_view name);
/// The value of `name` in a trusted env file's text, the first non-empty one.
std::optional<std::string> env_file_value(std::string_view text, std::string_view name);

/// ORVEX_OPTIMIZER_CODEX_HOME, else ~/.codex; canonical when it resolves; must hold auth.json.
std::filesystem::path resolve_codex_home();

/// The cookbook folders from ORVEX_BANKING77_GEPA_COOKBOOK_ROOT / ORVEX_CRAFTAX_GEPA_COOKBOOK_ROOT,
/// canonical when they resolve, with every required file present.
std::filesystem::path banking77_cookbook_root();
std::filesystem::path craftax_cookbook_root();

/// The first existing uv of ORVEX_OPTIMIZER_UV_PATH, /opt/homebrew/bin/uv, /usr/local/bin/uv,
/// ~/.local/bin/uv, ~/.cargo/bin/uv, canonicalized.
std::filesystem::path resolve_uv();

}  // namespace orvex::optimizers::recipes
