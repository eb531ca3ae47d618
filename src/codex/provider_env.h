// The environment an agent child gets for its model provider: the one variable that carries
// the provider's key, and nothing else secret. The child inherits the application's
// environment, so every credential the application knows and the ORVEX_ secrets found there are
// removed first (a name the user's configuration chose for the provider key is set again); the
// variable's name comes from the page and is checked, so that it can never replace PATH, the
// agent's home, the dynamic loader's settings or the application's own variables.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codex/proto.h"

namespace orvex::codex {

/// The variable a provider key goes into when the request names none.
inline constexpr std::string_view kDefaultProviderEnvKey = "ORVEX_DEVURE_API_KEY";
/// The variable that carries a credential-proxy lease token.
inline constexpr std::string_view kProviderLeaseEnvKey = "ORVEX_DESKTOP_PROVIDER_LEASE";

/// The provider key's variable for the child: none for the subscription provider or an empty
/// key; otherwise (providerEnvKey or ORVEX_DEVURE_API_KEY, the key). Throws when the name is
/// OPENAI_API_KEY, OPENROUTER_API_KEY or ORVEX_API_KEY (keys that would land in the agent's
/// shell snapshot), or is not a usable name: it must match [A-Z][A-Z0-9_]* and may not be PATH,
/// HOME, CODEX_HOME, an LD_ variable, or an ORVEX_ variable other than the two above.
std::optional<std::pair<std::string, std::string>> provider_child_env(const CodexSessionStartRequest& request);

/// True for a variable of the application's environment that holds a secret the agent must
/// not inherit: a known credential name (instance/credential_names.h), or an ORVEX_ variable whose
/// name marks a key, token, secret, password, credential or lease.
bool is_inherited_secret(std::string_view name);

/// Environment edits for the child (applied in order over the inherited environment): removes
/// every variable of `inherited_names` that is_inherited_secret, then sets provider_child_env's
/// variable. Throws provider_child_env's error.
std::vector<std::pair<std::string, std::optional<std::string>>> agent_child_env(
    const CodexSessionStartRequest& request, const std::vector<std::string>& inherited_names);

/// The names of this process's environment variables.
std::vector<std::string> environment_names();

}  // namespace orvex::codex
