/*
 * Stores, finds and removes secrets kept as NAME=value lines. Lookups and rewrites share
 * parse_env_line, so a writer drops just those lines whose key a lookup would match. Writers hold
 * one process-wide mutex from the read to the replacement, while lookups take no lock and depend
 * on the file being swapped whole. Split lines are views into the loaded text, which must
 * therefore stay alive until the new content is joined. An unreadable file counts as holding
 * nothing for lookups and removal, but stops a write.
 */
#include "config/env_file.h"

#include <fmt/format.h>

#include <mutex>
#include <vector>

#include "config/config_file.h"
#include "config/file_io.h"
#include "core/error.h"
#include "core/files.h"
#include "core/text.h"
#include "instance/environment.h"
#include "instance/instance.h"

namespace orvex::config {

namespace {

// Guards every read-modify-write of an env file in this process.
std::mutex& env_file_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Lines split at "\n", with a "\r" just before it belonging to the separator. A final line feed
// does not start another line.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into the caller's buffer. "A=1\r\n\nB=2" gives "A=1", "" and "B=2"; blank
  // lines are kept so that a rewrite preserves them.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool defines(std::string_view line, std::string_view name) {
  std::optional<EnvAssignment> assignment = parse_env_line(line);
  // The whole key must match, so a line "# A=1" has the key "# A" and survives a rewrite of A.
  return assignment && assignment->key == name;
}

// The env file as UTF-8 text; nothing when it is missing. Throws when it cannot be read or is not
// UTF-8, so that a writer never replaces lines it could not read.
std::optional<std::string> read_env_text(const std::filesystem::path& env_file) {
  std::optional<std::string> text = read_outside_file_if_exists(env_file, kMaxEnvFileBytes);
  if (text && !is_valid_utf8(*text)) {
    throw Error(fmt::format("{} is not valid UTF-8 text", env_file.string()));
  }
  return text;
}

std::string join_lines(const std::vector<std::string_view>& lines) {
  std::string out;
  for (std::string_view line : lines) {
    out += line;
    out += '\n';
  }
  return out;
}

void check_storable(std::string_view name, std::string_view value) {
  const bool breaks_name = name.find_first_of("=\r\n") != std::string_view::npos;
  // A name starting with "export " would lose that prefix in parse_env_line and come back as
  // another key.
  if (name.empty() || breaks_name || trim(name) != name ||
      name.substr(0, 7) == "export ") {
    throw Error(
        "env file variable name cannot be empty, contain \"=\" or a line break, or have "
        "surrounding blanks");
  }
  if (value.find_first_of("\r\n") != std::string_view::npos) {
    throw Error("env file value cannot contain a line break");
  }
  // Bytes that are not UTF-8 would make the whole file unreadable, every other secret with it.
  if (!is_valid_utf8(name) || !is_valid_utf8(value)) {
    throw Error("env file variable name and value must be UTF-8 text");
  }
  // The reader trims blanks and strips quotes around a value, and takes an empty one as unset.
  const std::string line = fmt::format("{}={}", name, value);
  // Parsing the formatted line again catches whatever the reader would change: the value abc"
  // comes back as abc, differs, and is refused.
  const std::optional<EnvAssignment> read_back = parse_env_line(line);
  if (!read_back || read_back->key != name || read_back->value != value || value.empty()) {
    throw Error("env file value cannot be empty or begin or end with a blank or a quote");
  }
}

}  // namespace

std::optional<EnvAssignment> parse_env_line(std::string_view line) {
  std::string_view assignment = trim(line);
  if (assignment.substr(0, 7) == "export ") assignment.remove_prefix(7);
  const size_t equals = assignment.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  // For the line export KEY = "a b" the value here is "a b" with its quotes, which the next steps
  // reduce to a b. Blanks just inside the quotes stay, because trimming comes before the quotes
  // are stripped.
  std::string_view value = trim(assignment.substr(equals + 1));
  const size_t begin = value.find_first_not_of("'\"");
  value = begin == std::string_view::npos ? std::string_view() : value.substr(begin);
  // For a value made only of quotes the view is already empty: find_last_not_of gives npos, npos +
  // 1 wraps to 0, and the result stays empty.
  value = value.substr(0, value.find_last_not_of("'\"") + 1);
  return EnvAssignment{trim(assignment.substr(0, equals)), value};
}

std::optional<std::string> read_env_value(const std::filesystem::path& env_file,
                                          std::string_view name) {
  std::optional<std::string> text;
  try {
    text = read_env_text(env_file);
  } catch (const Error&) {
    return std::nullopt;
  }
  if (!text) return std::nullopt;
  for (std::string_view line : split_lines(*text)) {
    std::optional<EnvAssignment> assignment = parse_env_line(line);
    if (!assignment || assignment->key != name) continue;
    // The first definition decides: an empty one ends the search even if a later line gives the
    // name a value.
    if (assignment->value.empty()) return std::nullopt;
    return std::string(assignment->value);
  }
  return std::nullopt;
}

void check_env_file_readable(const std::filesystem::path& env_file) { read_env_text(env_file); }

void write_env_secret(const std::filesystem::path& env_file, std::string_view name,
                      std::string_view value) {
  // Refuses bad input before a folder is created or the file is touched.
  check_storable(name, value);
  std::lock_guard lock(env_file_mutex());
  create_parent_folders(env_file);
  const std::string text = read_env_text(env_file).value_or("");
  std::vector<std::string_view> kept;
  for (std::string_view line : split_lines(text)) {
    if (!defines(line, name)) kept.push_back(line);
  }
  const std::string definition = fmt::format("{}={}", name, value);
  // With lines A=1, B=2 and A=3, writing 9 to A leaves B=2 and then A=9. The vector holds a view
  // of definition, so that string must outlive join_lines.
  kept.push_back(definition);
  replace_file(env_file, join_lines(kept), kSecretFileMode);
}

void remove_env_secret(const std::filesystem::path& env_file, std::string_view name) {
  std::lock_guard lock(env_file_mutex());
  std::optional<std::string> text;
  try {
    text = read_env_text(env_file);
  } catch (const Error&) {
    return;
  }
  if (!text) return;
  std::vector<std::string_view> kept;
  for (std::string_view line : split_lines(*text)) {
    if (!defines(line, name)) kept.push_back(line);
  }
  // Runs even when no line defined the name, and a failure to write still reaches the caller,
  // unlike a failure to read.
  replace_file(env_file, join_lines(kept), kSecretFileMode);
}

SecretLookup resolve_secret(std::string_view name, const std::filesystem::path& env_file) {
  const std::string variable(name);
  std::optional<std::string> from_environment = instance::env_text(variable.c_str());
  // A variable that is set but blank does not hide the file's value.
  if (from_environment && !is_blank(*from_environment)) {
    return {std::move(from_environment), kProcessEnvironmentSource};
  }
  if (std::optional<std::string> from_file = read_env_value(env_file, name)) {
    return {std::move(from_file), env_file.string()};
  }
  return {};
}

SecretLookup resolve_openrouter_secret(const std::filesystem::path& env_file) {
  SecretLookup found = resolve_secret(kOpenRouterKeyVariable, env_file);
  if (found.value) return found;
  if (instance::env_raw(instance::kDataRootVariable)) return {};
  const std::filesystem::path fallback = instance::state_root() / ".env";
  // That file has just been searched by resolve_secret, so a second read could add nothing.
  if (same_path(fallback, env_file)) return {};
  if (std::optional<std::string> value = read_env_value(fallback, kOpenRouterKeyVariable)) {
    return {std::move(value), fallback.string()};
  }
  return {};
}

}  // namespace orvex::config
