/*
 * Finds the server key in the environment first, then in the key file, and generates and stores a
 * new one only when neither yields a usable key.
 */
#include "devure/server_key.h"

#include <filesystem>

#include "core/files.h"
#include "core/ids.h"
#include "core/text.h"
#include "devure/paths.h"
#include "instance/environment.h"

namespace orvex::devure {

std::optional<std::string> api_key_from_environment() {
  std::optional<std::string> value = instance::env_text(kApiKeyVariable);
  if (!value || is_blank(*value)) return std::nullopt;
  return std::string(trim(*value));
}

std::string load_or_create_api_key() {
  if (std::optional<std::string> key = api_key_from_environment()) return *key;
  std::filesystem::path folder = home();
  // An empty path stands for the working folder, which needs no creating.
  if (!folder.empty()) std::filesystem::create_directories(folder);
  std::filesystem::path file = folder / "api_key";
  try {
    if (std::optional<std::string> stored = read_file_if_exists(file); stored && !is_blank(*stored)) {
      restrict_to_owner(file);
      return std::string(trim(*stored));
    }
  } catch (const Error&) {
    // An unreadable key file is replaced by a new key, as a missing one is.
  }
  std::string key = "orvex-local-" + random_hex(24);
  // The added line feed is trimmed off again on reading, so later calls return the same key.
  write_file_atomic(file, key + "\n", kSecretFileMode);
  return key;
}

}  // namespace orvex::devure
