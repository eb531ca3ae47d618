// Provider keys and the application's own secrets in the launch environment are the
// application's, not its children's: at start-up they move out of the process environment into a private copy that
// env_raw and env_text still read, so processes started afterwards (the web view's among them,
// which the application cannot give an environment of its own) never inherit them. Children
// that need a key get it explicitly.
//
// Thread safety: withhold_secrets_from_children edits the environment and belongs to start-up,
// before other threads start; reading the copy is safe from any thread afterwards.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvex::instance {

/// True for a provider key or an application secret: a known credential name
/// (credential_names.h), a name ending in "_API_KEY", or an "ORVEX_" name ending in "_KEY",
/// "_TOKEN", "_SECRET", "_PASSWORD", "_CREDENTIAL(S)" or "_LEASE".
/// Other variables (a user's own tokens for the terminal, say) are left where they are.
bool is_secret_variable(std::string_view name);

/// The values of every secret the application holds, for hiding them in what its children
/// print: the withheld variables, and the environment's whose names is_secret_variable accepts
/// or that end in "_TOKEN", "_SECRET" or "_PASSWORD". Empty values are left out.
std::vector<std::string> secret_values();

/// Moves every secret variable (is_secret_variable) out of the process environment into the
/// copy env_raw reads first. Calling it again moves any secrets set since.
void withhold_secrets_from_children();

}  // namespace orvex::instance
