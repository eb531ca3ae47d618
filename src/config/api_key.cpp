/*
 * Checks, stores and removes the backend API key in the env file, and looks up a second key for
 * the same backend. Both storing functions pass the key through checked_api_key. store_api_key and
 * remove_api_key take the file from resolve() and the variable name from the config, so under one
 * configuration they act on the same entry.
 */
#include "config/api_key.h"

#include <fmt/format.h>

#include "config/backend.h"
#include "config/config_file.h"
#include "config/env_file.h"
#include "core/error.h"
#include "core/text.h"
#include "instance/environment.h"

namespace orvex::config {

namespace {

bool is_quote(char c) { return c == '\'' || c == '"'; }

}  // namespace

std::string checked_api_key(std::string_view key) {
  const std::string_view trimmed = trim(key);
  if (trimmed.empty()) throw Error("pairing returned an empty API key");
  if (trimmed.find_first_of("\r\n") != std::string_view::npos) throw Error("API key cannot contain a newline");
  // A quote at either end is enough for refusal, so an unpaired one fails too; a quote in the
  // middle passes.
  if (is_quote(trimmed.front()) || is_quote(trimmed.back())) {
    throw Error("API key cannot begin or end with a quote character");
  }
  return std::string(trimmed);
}

void store_api_key_at(const std::filesystem::path& env_file, std::string_view variable, std::string_view key) {
  write_env_secret(env_file, variable, checked_api_key(key));
}

void store_api_key(std::string_view key) {
  const std::string stored = checked_api_key(key);
  const ResolvedBackend backend = resolve();
  const std::string variable = api_key_env_name(read_toml(backend.config_path));
  write_env_secret(backend.env_file, variable, stored);
}

void remove_api_key() {
  const ResolvedBackend backend = resolve();
  const std::string variable = api_key_env_name(read_toml(backend.config_path));
  if (std::optional<std::string> value = instance::env_text(variable.c_str())) {
    // A blank value counts as not set, so the entry in the file is still removed.
    if (!is_blank(*value)) {
      throw Error(fmt::format(
          "the API key comes from the process environment; remove {} from the launching environment to sign out",
          variable));
    }
  }
  remove_env_secret(backend.env_file, variable);
}

std::optional<std::string> openrouter_api_key() {
  const ResolvedBackend backend = resolve();
  return resolve_openrouter_secret(backend.env_file).value;
}

}  // namespace orvex::config
