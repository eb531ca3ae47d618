// The shell a terminal starts and the environment it starts with: the application's own
// environment, less the secrets the application holds (the provider API keys it manages and
// every secret ORVEX_ variable), plus the variables that tell programs what terminal they run in.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvex::terminal {

/// The shell program: $SHELL when it is an absolute path naming an existing regular file
/// (symbolic links followed), else the first of /bin/zsh and /bin/sh that is one, else /bin/sh.
/// Whether it is executable is not checked.
std::filesystem::path default_shell();

/// The names of the variables a terminal's shell must not inherit:
///   - every variable of the environment whose name starts with "ORVEX_" and has KEY, TOKEN,
///     SECRET, PASSWORD or LEASE as one of its "_"-separated words;
///   - the provider keys the application manages: OPENAI_API_KEY, OPENROUTER_API_KEY, the
///     backend key variable that config.toml names (ORVEX_API_KEY by default) and the worker
///     key variable;
///   - every name the env file of secrets defines.
/// An unreadable config.toml or env file only leaves out what it would have added.
std::vector<std::string> secret_variable_names();

/// The environment edits for a terminal's shell: each secret variable removed, then TERM set to
/// "xterm-256color", COLORTERM to "truecolor" and ORVEX_TERMINAL to "1".
std::vector<std::pair<std::string, std::optional<std::string>>> shell_environment();

}  // namespace orvex::terminal
