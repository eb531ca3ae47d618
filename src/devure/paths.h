// Where the local inference server (the maker's Devure daemon) keeps its files and how it is
// reached: the Devure home folder, the managed Python runtime and model folders under the
// user's home folder, and the port and base URL from the environment. Everything is read from
// the environment and the file system at each call; nothing is remembered. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace orvex::devure {

inline constexpr const char* kHomeVariable = "ORVEX_DEVURE_HOME";
inline constexpr const char* kPortVariable = "ORVEX_DEVURE_PORT";
inline constexpr const char* kBaseUrlVariable = "ORVEX_DEVURE_BASE_URL";
inline constexpr const char* kApiKeyVariable = "ORVEX_DEVURE_API_KEY";
inline constexpr const char* kAutoStartVariable = "ORVEX_DEVURE_AUTO_START";
inline constexpr const char* kBackendVariable = "ORVEX_DEVURE_BACKEND";
inline constexpr const char* kModelsDirVariable = "ORVEX_DEVURE_MODELS_DIR";
inline constexpr std::uint16_t kDefaultPort = 7333;

/// The user's home folder as the system reports it; the empty path (the working folder) when
/// none is known, so that home-relative paths become relative ones.
std::filesystem::path user_home_or_relative();

/// ORVEX_DEVURE_HOME taken as a path (any value, the empty one naming the working folder),
/// else ".orvex-desktop/devure" under the user's home folder.
std::filesystem::path home();

/// The managed Python interpreter, ".orvex-desktop/devure/.venv/bin/python" under the user's
/// home folder; ORVEX_DEVURE_HOME does not move it. Nothing when no home folder is known.
std::optional<std::filesystem::path> managed_python();

/// ORVEX_DEVURE_PORT trimmed, as a decimal number with an optional leading "+" in 0..65535;
/// 7333 when it is unset or anything else.
std::uint16_t devure_port();

/// ORVEX_DEVURE_BASE_URL as given (valid UTF-8 only), else "http://127.0.0.1:{port}".
std::string devure_base_url();

/// ORVEX_DEVURE_BASE_URL without its trailing slashes, when it is set.
std::optional<std::string> configured_base_url();

/// `url` without every trailing "/".
std::string trim_url(std::string url);

/// False exactly when ORVEX_DEVURE_AUTO_START is "0".
bool auto_start_enabled();

/// The path as text for messages and records, invalid UTF-8 replaced.
std::string display(const std::filesystem::path& path);

}  // namespace orvex::devure
