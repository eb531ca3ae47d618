/*
 * Reads environment variables through a private store that holds the secrets removed from the
 * process environment. withhold_secrets_from_children moves them there, so child processes
 * inheriting the environment no longer receive them, while env_raw and env_text still find them.
 * Code that calls getenv directly does not see a withheld value. A mutex guards the store but not
 * the environment itself, so the withholding must run while no other thread is using the
 * environment.
 */
#include "instance/environment.h"

#include <unistd.h>  // environ

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/text.h"
#include "instance/credential_names.h"
#include "instance/withheld.h"

namespace orvex::instance {

namespace {

struct Withheld {
  std::mutex mutex;
  // The transparent comparator lets env_raw search with a string_view without building a
  // std::string key.
  std::map<std::string, std::string, std::less<>> values;
};

Withheld& withheld() {
  static Withheld held;
  return held;
}

}  // namespace

// Any name ending in _API_KEY counts, whatever its prefix, while the other endings count only
// after ORVEX_. So FOO_API_KEY and ORVEX_FOO_TOKEN are secret here, but FOO_TOKEN is not.
bool is_secret_variable(std::string_view name) {
  if (name.ends_with("_API_KEY") || is_known_credential_name(name)) return true;
  if (!name.starts_with("ORVEX_")) return false;
  for (std::string_view word : {"_KEY", "_TOKEN", "_SECRET", "_PASSWORD", "_CREDENTIAL", "_CREDENTIALS", "_LEASE"}) {
    if (name.ends_with(word)) return true;
  }
  return false;
}

void withhold_secrets_from_children() {
  // Names and values are copied out before anything is unset, because unsetenv rearranges the very
  // array this loop walks.
  std::vector<std::pair<std::string, std::string>> found;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    if (is_secret_variable(text.substr(0, equals))) {
      found.emplace_back(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
  }
  Withheld& held = withheld();
  std::lock_guard lock(held.mutex);
  for (auto& [name, value] : found) {
    ::unsetenv(name.c_str());
    // A repeated call keeps what is already held and overwrites a name only if it has been set
    // again since.
    held.values[name] = std::move(value);
  }
}

// Casts a wider net than is_secret_variable: FOO_TOKEN is listed here although it is never
// withheld. Empty values are left out, and a value shared by two variables appears twice.
std::vector<std::string> secret_values() {
  std::vector<std::string> values;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos || equals + 1 == text.size()) continue;
    const std::string_view name = text.substr(0, equals);
    if (is_secret_variable(name) || name.ends_with("_TOKEN") || name.ends_with("_SECRET") ||
        name.ends_with("_PASSWORD")) {
      values.emplace_back(text.substr(equals + 1));
    }
  }
  Withheld& held = withheld();
  std::lock_guard lock(held.mutex);
  for (const auto& [name, value] : held.values) {
    if (!value.empty()) values.push_back(value);
  }
  return values;
}

std::optional<std::string> env_raw(const char* name) {
  {
    Withheld& held = withheld();
    std::lock_guard lock(held.mutex);
    // The store wins over the environment, and the value is returned as a copy, so it stays valid
    // after the lock is released.
    if (auto it = held.values.find(std::string_view(name)); it != held.values.end()) return it->second;
  }
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> env_text(const char* name) {
  std::optional<std::string> value = env_raw(name);
  if (value && !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace orvex::instance
