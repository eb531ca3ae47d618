/*
 * Decides which environment variables the agent process gets or loses. agent_child_env combines
 * the two halves: inherited secrets are marked for removal, and the conversation's own provider
 * key is added under a checked name. environment_names supplies the names of the current process
 * in the form that agent_child_env takes.
 */
#include "codex/provider_env.h"

#include <unistd.h>

#include <array>

#include "codex/provider.h"
#include "core/error.h"
#include "core/json.h"
#include "instance/credential_names.h"

namespace orvex::codex {

namespace {

/// Keys the agent would copy into its shell snapshot, where every command it runs can read them.
constexpr std::array<std::string_view, 3> kSnapshotKeys = {"OPENAI_API_KEY", "OPENROUTER_API_KEY", "ORVEX_API_KEY"};

constexpr std::array<std::string_view, 6> kSecretWords = {"KEY", "TOKEN", "SECRET", "PASSWORD", "CREDENTIAL", "LEASE"};

bool is_usable_name(std::string_view name) {
  // The explicit ASCII ranges keep the check independent of the locale. A leading digit or
  // underscore is refused.
  if (name.empty() || name.front() < 'A' || name.front() > 'Z') return false;
  for (char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  if (name == "PATH" || name == "HOME" || name == "CODEX_HOME" || name.starts_with("LD_")) return false;
  // Of the application's own prefix, only the two names it defines for provider keys may be set.
  if (name.starts_with("ORVEX_")) return name == kDefaultProviderEnvKey || name == kProviderLeaseEnvKey;
  return true;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> provider_child_env(const CodexSessionStartRequest& request) {
  if (provider_class(request.provider_name) == ProviderClass::CodexOauth || request.api_key.empty()) {
    return std::nullopt;
  }
  std::string name = request.provider_env_key.value_or(std::string(kDefaultProviderEnvKey));
  // Runs before the general name check, so that these names get the error that points to the
  // broker. Neither error text contains the key itself.
  for (std::string_view reserved : kSnapshotKeys) {
    if (name == reserved) {
      throw Error(name +
                  " would be written to this session's Codex shell snapshot. Route the provider through the "
                  "credential broker instead of exporting its key (see "
                  "credential_broker::apply_brokered_credential).");
    }
  }
  if (!is_usable_name(name)) {
    throw Error("provider key variable " + json::quote(name) +
                " is not allowed: use upper-case letters, digits and underscores, and not PATH, HOME, CODEX_HOME, "
                "an LD_ variable or an ORVEX_ variable of the application");
  }
  return std::pair{std::move(name), request.api_key};
}

bool is_inherited_secret(std::string_view name) {
  if (instance::is_known_credential_name(name)) return true;
  if (!name.starts_with("ORVEX_")) return false;
  // Matches anywhere in the name, so "ORVEX_LEASE_ID" counts as a secret.
  for (std::string_view word : kSecretWords) {
    if (name.find(word) != std::string_view::npos) return true;
  }
  return false;
}

std::vector<std::pair<std::string, std::optional<std::string>>> agent_child_env(
    const CodexSessionStartRequest& request, const std::vector<std::string>& inherited_names) {
  // Comes first, so a refused name throws before any edit is collected.
  auto provider = provider_child_env(request);
  std::vector<std::pair<std::string, std::optional<std::string>>> edits;
  for (const std::string& name : inherited_names) {
    if (is_inherited_secret(name)) edits.emplace_back(name, std::nullopt);
  }
  // Added after the removals, so that when the provider's variable was also inherited, its new
  // value follows the removal in the list.
  if (provider) edits.emplace_back(std::move(provider->first), std::move(provider->second));
  return edits;
}

std::vector<std::string> environment_names() {
  std::vector<std::string> names;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    // Cuts at the first "=", so "A=b=c" gives "A"; an entry without one is taken whole.
    names.emplace_back(text.substr(0, text.find('=')));
  }
  return names;
}

}  // namespace orvex::codex
