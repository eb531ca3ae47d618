// The env file keeps the secrets that settings refer to (API keys) as lines NAME=value, apart from
// config.toml and readable by the owner only (0600). Lookups read it afresh; writers rewrite the
// whole file atomically with mode 0600 from the start, so a crash never loses the stored keys.
// A secret is found first in the process environment, then in the env file; values are never
// logged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvex::config {

inline constexpr const char* kOpenRouterKeyVariable = "OPENROUTER_API_KEY";
/// The most an env file is read: a few NAME=value lines take far less.
inline constexpr std::uint64_t kMaxEnvFileBytes = 1 << 20;
/// The source label of a secret found in the process environment.
inline constexpr const char* kProcessEnvironmentSource = "process environment";

/// One parsed line of the env file. A line is stripped; "export " in front is dropped; without
/// "=" it defines nothing. The key is the stripped text before the first "="; the value the
/// stripped text after it, then without any run of ' and " characters at either end.
struct EnvAssignment {
  std::string_view key;
  std::string_view value;
};
std::optional<EnvAssignment> parse_env_line(std::string_view line);

/// The value of the first line that defines `name`; nothing when that value is empty, when no
/// line defines it, or when the file cannot be read as UTF-8 text.
std::optional<std::string> read_env_value(const std::filesystem::path& env_file,
                                          std::string_view name);

/// Replaces every definition of `name` by one line "name=value" at the end, keeping the other
/// lines in order (line ends become "\n"). Creates missing parent folders. Throws orvex::Error
/// when the file exists but cannot be read as UTF-8 (its lines are kept), when the name or value
/// could not be read back as written (bytes that are not UTF-8; a line break, an "=" or
/// surrounding blanks in the name; a line break, surrounding blanks or quotes in the value, or
/// an empty value), or on an I/O failure.
void write_env_secret(const std::filesystem::path& env_file, std::string_view name,
                      std::string_view value);

/// Fails as write_env_secret would before writing: when the file exists but cannot be read, or
/// is not UTF-8 text ("{path} is not valid UTF-8 text"). A missing file passes.
void check_env_file_readable(const std::filesystem::path& env_file);

/// Removes every definition of `name`. A file that is missing or cannot be read as UTF-8 is left
/// alone (success). Otherwise the file is rewritten with mode 0600, empty when no line remains.
void remove_env_secret(const std::filesystem::path& env_file, std::string_view name);

/// A secret and where it came from: "process environment" or the env file's display text.
/// Both are empty when the secret was not found. The value must never be logged.
struct SecretLookup {
  std::optional<std::string> value;
  std::optional<std::string> source;
};

/// `name` from the process environment when its value is UTF-8 and not blank (returned as it
/// stands), else from the env file, else nothing.
SecretLookup resolve_secret(std::string_view name, const std::filesystem::path& env_file);

/// OPENROUTER_API_KEY by resolve_secret; when not found and no data-root override is set, also
/// from ".env" in the state root, unless that is `env_file` itself.
SecretLookup resolve_openrouter_secret(const std::filesystem::path& env_file);

}  // namespace orvex::config
