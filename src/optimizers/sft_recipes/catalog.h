// The local fine-tuning smoke recipe "sft.craftax.gpt-oss.smoke.v1": a trusted bridge script,
// run by a trusted Python interpreter beside a trusted Craftax game service on 127.0.0.1:8098,
// collects teacher rollouts, fine-tunes a LoRA adapter for a few steps and compares base and
// fine-tuned student. This part lists the recipe and resolves its three trusted files and two
// provider keys. The provider keys only travel in the children's environment; nothing here
// writes them. Every function may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvex::optimizers::sft_recipes {

inline constexpr const char* kRecipeId = "sft.craftax.gpt-oss.smoke.v1";
inline constexpr std::uint16_t kCraftaxPort = 8098;

/// The port on 127.0.0.1 of the Craftax game service: kCraftaxPort, unless use_craftax_port gave
/// this process another (a test's port, taken from the system, so that it never meets whatever
/// else on the machine holds 8098).
std::uint16_t craftax_port();
void use_craftax_port(std::uint16_t port);

/// The run's fixed bounds (twelve keys): seeds, rollouts, steps, models, no dollar ceiling.
nlohmann::json limits();

/// The catalog entry (eight keys); "available" exactly when prerequisites() succeeds.
nlohmann::json recipe_catalog();

/// The canonical paths named by ORVEX_CRAFTAX_SFT_SCRIPT, ORVEX_CRAFTAX_SFT_PYTHON and
/// ORVEX_CRAFTAX_GOLD_PATH.
struct Prerequisites {
  std::filesystem::path script;
  std::filesystem::path python;
  std::filesystem::path gold;
};
/// Throws "{VARIABLE} is not configured", "... unavailable" (not a regular file) or the
/// canonicalization error under "canonicalize Craftax SFT ..." for the first that fails.
Prerequisites prerequisites();

/// GROQ_API_KEY or TINKER_API_KEY from the process environment (when not blank), else from the
/// env file named by ORVEX_CRAFTAX_SFT_SECRET_ENV_FILE. Throws "non-allowlisted SFT secret" for
/// any other name, "ORVEX_CRAFTAX_SFT_SECRET_ENV_FILE is not configured", and "Craftax SFT
/// requires {name}; configure it in the Desktop process or the staged SFT secret env file".
std::string resolve_secret(std::string_view name);

/// Whether something accepts a TCP connection on 127.0.0.1:craftax_port() within 200 ms.
bool craftax_ready();

}  // namespace orvex::optimizers::sft_recipes
