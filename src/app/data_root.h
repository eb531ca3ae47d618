// Where this instance keeps its data: the folder named by ORVEX_DESKTOP_DATA_ROOT when that
// variable is set (used unchanged), else "Orvex Desktop" in the per-user data folder
// ($XDG_DATA_HOME, else ~/.local/share). Computed afresh from the environment at every call.
#pragma once

#include <filesystem>
#include <optional>

namespace orvex::app {

std::filesystem::path data_root();

/// The value of ORVEX_DESKTOP_DATA_ROOT when it is set.
std::optional<std::filesystem::path> data_root_override();

}  // namespace orvex::app
