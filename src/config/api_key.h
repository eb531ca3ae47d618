// The backend's own secrets in the env file: storing the backend API key that the user entered or
// that pairing returned, removing it at sign-out, and the OpenRouter key that goes with the
// resolved backend. Which env file and which variable name apply comes from the resolved
// backend; a key is never written anywhere else and never logged.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvex::config {

/// The key as it will be stored: surrounding white space removed. Throws orvex::Error "pairing
/// returned an empty API key" when nothing is left, "API key cannot contain a newline" for a
/// line feed or carriage return inside, and "API key cannot begin or end with a quote character"
/// for a ' or " at either end (the env file's reader would drop it, so the key would not read
/// back as stored).
std::string checked_api_key(std::string_view key);

/// Stores the backend API key in the resolved env file under the configured variable name.
/// Nothing is read or written when the key fails checked_api_key. Throws the resolution's, the
/// reader's or the writer's orvex::Error.
void store_api_key(std::string_view key);

/// The same into a known env file under a known name (the key is checked first).
void store_api_key_at(const std::filesystem::path& env_file, std::string_view variable, std::string_view key);

/// Removes the backend API key from the resolved env file. Throws orvex::Error "the API key comes
/// from the process environment; remove {name} from the launching environment to sign out" when
/// the variable is set to a non-blank value in the process environment (the env file is left as
/// it is); a missing env file is success.
void remove_api_key();

/// The OpenRouter key for the resolved backend's env file (see resolve_openrouter_secret), or
/// nothing. Throws the resolution's orvex::Error.
std::optional<std::string> openrouter_api_key();

}  // namespace orvex::config
