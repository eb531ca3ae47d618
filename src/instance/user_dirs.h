// The user's own folders on Linux: the home folder and the per-user application-support folder
// (the XDG data folder). Computed from the environment and the password database at each call.
#pragma once

#include <filesystem>
#include <optional>

namespace orvex::instance {

/// $HOME when set and not empty, else the home folder of the password database entry of the
/// real user; nothing when neither is known.
std::optional<std::filesystem::path> home_dir();

/// $XDG_DATA_HOME when it is an absolute path, else the home folder joined with ".local/share";
/// nothing when there is no home folder.
std::optional<std::filesystem::path> app_support_dir();

}  // namespace orvex::instance
