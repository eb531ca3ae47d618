// Cookbooks: a copy of the maker's public cookbook repository (recipes and skills), pinned to one
// commit, fetched with git into the state root and offered to the coding agent as the read-only
// skill "use-orvex-cookbooks". The checkout is shallow (the tip commit only), partial (file
// contents fetched on demand) and sparse (only the top-level skills/ and cookbooks/ folders,
// without any runs/ folder).
//
// Folders under the state root: cookbooks/ (the cookbook root), cookbooks/installing (where a
// clone is made) and cookbooks/<commit> (a finished checkout; earlier commits stay until
// uninstall removes the one the settings name).
//
// One install runs at a time in the process; a second is refused while one runs. The install
// runs on a task thread of the worker pool (the page command's own) and never on a thread that
// other work waits for; cancel stops the clone at once.
// Every operation changes only the cookbook entry of the settings (settings.h) and answers with
// the workspace's snapshot.
#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "context/snapshot.h"

namespace orvex::context {

/// The variable that names the cookbook repository's clone address.
inline constexpr const char* kCookbookRepositoryVariable = "ORVEX_COOKBOOK_REPOSITORY";
/// The clone address used when the variable is unset or empty.
inline constexpr std::string_view kDefaultCookbookRepository = "https://github.com/orvex-ai/orvex-cookbooks.git";

/// The clone address in force.
std::string cookbook_repository();

/// The state root's cookbooks folder, absolute.
std::filesystem::path cookbook_root();

/// Runs git (found on PATH) with "-C folder" first when a folder is given, then `args`; standard
/// input is empty and both outputs are captured. Returns standard output, decoded as UTF-8 (bad
/// sequences replaced) and trimmed. Fails with "could not run git" when it cannot start, and
/// with its standard error, decoded and trimmed (possibly empty), when it exits unsuccessfully.
std::string git(const std::optional<std::filesystem::path>& folder, const std::vector<std::string>& args);

/// Clones the cookbook repository into `destination` (depth 1, blob:none, no checkout), git's
/// messages going to the application's standard error. A stop request ends git and its helpers
/// at once and fails with the Cancelled marker, "Cookbook installation cancelled". Other
/// failures: "could not start git clone", "git clone failed".
void clone_cancellable(const std::filesystem::path& destination, std::stop_token stop);

/// Installs the cookbook at the repository's current commit and enables it. Blocks until the
/// install ends. Refused with "a cookbook installation is already running" while another runs.
/// A failure or cancellation leaves an earlier checkout in use and notes the outcome in the
/// cookbook state's phase and detail.
ContextSnapshot context_cookbooks_install(std::string_view workspace);

/// Asks a running install to stop and notes the request; does not wait for it.
ContextSnapshot context_cookbooks_cancel(std::string_view workspace);

/// Enables (only when a checkout is installed and its folder exists: "cookbook pin is not ready"
/// otherwise) or disables the cookbook skill.
ContextSnapshot context_cookbooks_set_enabled(std::string_view workspace, bool enabled);

/// Removes the checkout folder the settings name (only when it lies inside the cookbook root) and
/// resets the cookbook state to its default. A failed removal is the AppError "io".
ContextSnapshot context_cookbooks_uninstall(std::string_view workspace);

}  // namespace orvex::context
