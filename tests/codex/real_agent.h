// What the tests against the real coding agent share: where the agent is installed (npm
// @openai/codex, pinned, installed by scripts/bootstrap into tests/codex/agent) and folders for
// its homes and workspaces. Under the temporary folder the agent will not install its helpers,
// and on some machines every command it then runs in its sandbox fails; the build folder lies
// there too when the checkout does, so homes go under the user's cache folder unless a test
// wants the temporary folder on purpose.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "core/ids.h"

namespace orvex::codex::test {

/// Where scripts/bootstrap installs the pinned agent (tests/codex/agent).
std::filesystem::path pinned_codex_program();

inline std::filesystem::path real_codex_program() {
  if (const char* path = std::getenv("ORVEX_REAL_CODEX")) return path;
  return pinned_codex_program();
}

/// Skips the test when the real agent is not installed.
#define ORVEX_REQUIRE_REAL_CODEX()                                                                           \
  do {                                                                                                       \
    if (!std::filesystem::exists(::orvex::codex::test::real_codex_program())) {                             \
      GTEST_SKIP() << "the real coding agent is not installed at "                                          \
                   << ::orvex::codex::test::real_codex_program() << " (run scripts/bootstrap)";              \
    }                                                                                                        \
  } while (false)

/// True when `path` lies in the system's temporary folder (or /tmp, wherever TMPDIR points).
inline bool under_temp_folder(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::weakly_canonical(path, ec);
  for (std::filesystem::path temp : {std::filesystem::temp_directory_path(ec), std::filesystem::path("/tmp")}) {
    if (temp.empty()) continue;
    temp = std::filesystem::weakly_canonical(temp, ec);
    const auto [end, _] = std::mismatch(temp.begin(), temp.end(), full.begin(), full.end());
    if (end == temp.end()) return true;
  }
  return false;
}

/// The user's cache folder as the test program found it at its start (tests then point HOME at
/// a temporary folder): $XDG_CACHE_HOME, else $HOME/.cache, with "orvex-tests/agent" added.
/// Empty, with `why` saying why, when neither is set or the one chosen lies in the temporary
/// folder, where the agent cannot work.
struct AgentCacheFolder {
  std::filesystem::path path;
  std::string why;

  static AgentCacheFolder find() {
    std::filesystem::path base;
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache) {
      base = cache;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
      base = std::filesystem::path(home) / ".cache";
    } else {
      return {{}, "neither XDG_CACHE_HOME nor HOME is set: no folder for the agent's homes"};
    }
    if (under_temp_folder(base)) {
      return {{}, "the cache folder " + base.string() +
                      " lies in the temporary folder, where the agent may not sandbox its commands"};
    }
    return {base / "orvex-tests" / "agent", {}};
  }
};

/// Read once, before any test changes the environment.
inline const AgentCacheFolder kAgentCacheFolder = AgentCacheFolder::find();

inline std::filesystem::path agent_cache_folder() {
  if (kAgentCacheFolder.path.empty()) throw std::runtime_error(kAgentCacheFolder.why);
  return kAgentCacheFolder.path;
}

/// A fresh folder, removed afterwards: by default under the user's cache folder, where the agent
/// sandboxes its commands on every machine, wherever the checkout lies.
class AgentDir {
 public:
  AgentDir() : AgentDir(agent_cache_folder()) {}
  explicit AgentDir(const std::filesystem::path& parent) : path_(parent / uuid_v4_simple()) {
    std::filesystem::create_directories(path_);
  }
  ~AgentDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  AgentDir(const AgentDir&) = delete;
  AgentDir& operator=(const AgentDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace orvex::codex::test
