// The backend settings the settings page shows and changes: the profile, the env file, the name
// of the API key variable and whether each key is present. Keys never travel to the page; it
// sees a configured flag, a short fingerprint and where the key was found. An update checks
// every input first and writes nothing when one is refused; only then config.toml is written
// and, when the user entered one, the key is stored in the env file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_reader.h"

namespace orvex::config {

/// What the page sees of the backend settings. Holds no secret.
struct BackendSettings {
  std::string config_path;
  std::string env_file;
  std::string profile;  ///< [vantel].profile or "prod"; ORVEX_VANTEL_PROFILE is not reflected
  std::string backend_url;  ///< the resolved backend, which does reflect ORVEX_VANTEL_PROFILE
  std::string api_key_env;
  bool api_key_configured = false;
  std::optional<std::string> api_key_fingerprint;
  std::optional<std::string> api_key_source;
  bool worker_key_configured = false;
  bool openrouter_api_key_configured = false;
  std::optional<std::string> openrouter_api_key_fingerprint;
  std::optional<std::string> openrouter_api_key_source;
};

/// camelCase keys in declaration order; absent values as null.
void to_json(nlohmann::ordered_json& j, const BackendSettings& settings);

/// The page's change request. `api_key` is write-only: it is stored and never returned.
struct BackendSettingsUpdate {
  std::string profile;
  std::string backend_url;
  std::string env_file;
  std::string api_key_env;
  std::optional<std::string> api_key;
};

/// Reads {profile, backendUrl, envFile, apiKeyEnv, apiKey?} (or the five in an array).
const json::RecordSpec<BackendSettingsUpdate>& backend_settings_update_spec();

/// "sha256:" and the first 8 lower-case hex digits of the SHA-256 of the secret's bytes.
std::string secret_fingerprint(std::string_view secret);

/// The settings in effect. Throws the resolution's or the reader's orvex::Error.
BackendSettings get();

/// Checks the request, writes config.toml, stores the entered key and returns get(). Refused,
/// before anything is written: a profile that is not one of the built-in profiles after trimming
/// and lower-casing ("profile must use letters, numbers, - or _" for other characters), a bad
/// backend URL (validate_url), a bad variable name ("API key environment name is invalid"), an
/// env-file path that is blank or names anything but a regular file or a place where one can be
/// created, an entered key that checked_api_key refuses, and a config.toml whose root, [vantel]
/// or [vantel.endpoints] is not a table.
BackendSettings update(BackendSettingsUpdate request);

}  // namespace orvex::config
