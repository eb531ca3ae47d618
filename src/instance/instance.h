// Who this process is and where it keeps its files. The state root holds the user's settings,
// the agent's homes and the default workspace; the data root holds the database, the content
// store and the loopback connection file. One variable, ORVEX_DESKTOP_DATA_ROOT, moves both, so an
// isolated instance (a development copy, a test run) shares nothing with the normal one.
//
// Every answer is computed afresh from the environment at each call; nothing is cached or created
// on disk, and nothing fails: an unusable value falls back to the default.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvex::instance {

inline constexpr const char* kDataRootVariable = "ORVEX_DESKTOP_DATA_ROOT";
inline constexpr const char* kInstanceVariable = "ORVEX_DESKTOP_INSTANCE";
inline constexpr const char* kAppNameVariable = "ORVEX_DESKTOP_APP_NAME";
inline constexpr const char* kBundleIdVariable = "ORVEX_DESKTOP_BUNDLE_ID";

/// Default state root inside the home folder.
inline constexpr const char* kStateFolderName = ".orvex-desktop";
/// Default data root inside the per-user application-support folder.
inline constexpr const char* kDataFolderName = "Orvex Desktop";
/// The name the application shows unless told otherwise.
inline constexpr const char* kProductTitle = "Orvex Desktop";

/// ORVEX_DESKTOP_DATA_ROOT unchanged when set (empty means the working folder); else
/// ~/.orvex-desktop; else the relative ".orvex-desktop" when there is no home folder.
std::filesystem::path state_root();

/// ORVEX_DESKTOP_DATA_ROOT unchanged when set; else "Orvex Desktop" in the application-support
/// folder ($XDG_DATA_HOME or ~/.local/share); else the relative "./Orvex Desktop".
std::filesystem::path data_root();

/// The development instance name: ORVEX_DESKTOP_INSTANCE trimmed, when it is a valid name.
std::optional<std::string> name();

/// ORVEX_DESKTOP_APP_NAME trimmed when not empty; else "Orvex Desktop · {name}" for a named
/// instance; else "Orvex Desktop".
std::string display_name();

/// ORVEX_DESKTOP_BUNDLE_ID trimmed, when not empty.
std::optional<std::string> bundle_id();

/// The instance name rule: 1 to 32 bytes, a lowercase ASCII letter first, then lowercase ASCII
/// letters, digits and hyphens.
bool is_valid_name(std::string_view name);

}  // namespace orvex::instance
