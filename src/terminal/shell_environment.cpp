/*
 * Picks the shell and lists how its environment differs from the application's.
 * secret_variable_names gathers names from the process environment, fixed entries, the settings
 * and the env file; shell_environment turns them into removals and appends the terminal's own
 * variables. Nothing is cached, so each new terminal sees the settings as they are then.
 */
#include "terminal/shell_environment.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string_view>

#include "config/backend.h"
#include "config/config_file.h"
#include "config/env_file.h"
#include "core/files.h"

namespace orvex::terminal {

namespace {

// A missing path, a failed stat and a directory all count as no.
bool names_regular_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Compares whole words, case included: ORVEX_API_KEY splits into API and KEY and matches, while
// ORVEX_KEYBOARD does not.
bool is_secret_orvex_name(std::string_view name) {
  constexpr std::string_view prefix = "ORVEX_";
  if (!name.starts_with(prefix)) return false;
  constexpr std::array<std::string_view, 5> secret_words = {"KEY", "TOKEN", "SECRET", "PASSWORD", "LEASE"};
  std::string_view rest = name.substr(prefix.size());
  while (!rest.empty()) {
    std::size_t end = rest.find('_');
    std::string_view word = rest.substr(0, end);
    if (std::find(secret_words.begin(), secret_words.end(), word) != secret_words.end()) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

void add_env_file_names(const std::filesystem::path& env_file, std::vector<std::string>& names) {
  std::optional<std::string> text;
  // A failed read adds no names instead of stopping the terminal from opening.
  try {
    text = read_outside_file_if_exists(env_file, config::kMaxEnvFileBytes);
  } catch (...) {
    return;
  }
  if (!text) return;
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    if (auto assignment = config::parse_env_line(rest.substr(0, end))) {
      if (!assignment->key.empty()) names.emplace_back(assignment->key);
    }
    // The last line may lack a newline; it has been parsed by now, so the loop can end.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
}

}  // namespace

std::filesystem::path default_shell() {
  if (const char* shell = std::getenv("SHELL")) {
    std::filesystem::path path(shell);
    if (path.is_absolute() && names_regular_file(path)) return path;
  }
  for (const char* candidate : {"/bin/zsh", "/bin/sh"}) {
    if (names_regular_file(candidate)) return candidate;
  }
  // Returned even when the check above failed for it; the error then comes from start_in_pty.
  return "/bin/sh";
}

std::vector<std::string> secret_variable_names() {
  std::vector<std::string> names;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    if (is_secret_orvex_name(name)) names.emplace_back(name);
  }
  names.emplace_back("OPENAI_API_KEY");
  names.emplace_back(config::kOpenRouterKeyVariable);
  names.emplace_back(config::kDefaultWorkerKeyEnv);

  // Declared outside the try so that after a failure the next block still runs, with an empty
  // table.
  toml::table document;
  std::filesystem::path config_file;
  try {
    config_file = config::config_path();
    document = config::read_toml(config_file);
  } catch (...) {
    // Unreadable settings: the built-in names and the default env file still apply.
  }
  try {
    // Added before the env file is looked up, so a failure there does not lose this name.
    names.push_back(config::api_key_env_name(document));
    add_env_file_names(config::env_file_path(document, config_file), names);
  } catch (...) {
    // No env file can be named: its names are unknown.
  }

  // One name can come from several sources, and unique drops only neighbouring duplicates, hence
  // the sort.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::vector<std::pair<std::string, std::optional<std::string>>> shell_environment() {
  std::vector<std::pair<std::string, std::optional<std::string>>> edits;
  // Removals go in first, so if the env file defines TERM, its removal is followed in the list by
  // the value set below.
  for (std::string& name : secret_variable_names()) edits.emplace_back(std::move(name), std::nullopt);
  edits.emplace_back("TERM", "xterm-256color");
  edits.emplace_back("COLORTERM", "truecolor");
  edits.emplace_back("ORVEX_TERMINAL", "1");
  return edits;
}

}  // namespace orvex::terminal
