// The names of the credentials the application knows, in one list: the model providers' keys,
// the keys and tokens its optimizer recipes are handed once the user approves them, the hosted
// optimizer services' tokens and the application's own keys and lease. Start-up withholds every
// one of them from the processes it starts, the coding agent never inherits one (its provider
// key reaches it only through the variable the user's configuration names), and the scrub of the
// agent's shell snapshots redacts each. Constant data; any thread.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>

namespace orvex::instance {

inline constexpr std::array<std::string_view, 16> kKnownCredentialNames = {
    // Model providers.
    "OPENAI_API_KEY",
    "OPENROUTER_API_KEY",
    "AZURE_OPENAI_API_KEY",
    "ANTHROPIC_API_KEY",
    // The optimizer recipes' keys beside OPENAI_API_KEY, and the hosted services' tokens.
    "GROQ_API_KEY",
    "TINKER_API_KEY",
    "OPTIMIZERS_BETA_SERVICE_TOKEN",
    "ORVEX_OPTIMIZERS_SFT_SERVICE_TOKEN",
    // The application's own: the account's key, the local runtimes' keys, the credential proxy's
    // lease and the evaluation workers' keys.
    "ORVEX_API_KEY",
    "ORVEX_DEVURE_API_KEY",
    "ORVEX_DEVURE_EXTERNAL_API_KEY",
    "ORVEX_DEVURE_UPSTREAM_API_KEY",
    "ORVEX_OPTIMIZER_API_KEY",
    "ORVEX_DESKTOP_PROVIDER_LEASE",
    "ORVEX_EVAL_EXEC_WORKER_API_KEY",
    "TMQ_WORKER_API_KEY",
};

/// Whether `name` is one of kKnownCredentialNames (compared exactly).
constexpr bool is_known_credential_name(std::string_view name) {
  return std::find(kKnownCredentialNames.begin(), kKnownCredentialNames.end(), name) != kKnownCredentialNames.end();
}

}  // namespace orvex::instance
