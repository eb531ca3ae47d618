/*
 * Redirects the process environment for a test and puts it back. Each edit first saves the old
 * value, or its absence, in `saved_`, and the destructor replays that list. TempRoots makes its
 * folders, then does its edits through its own ScopedEnv.
 */
#include "support/roots.h"

#include <cstdlib>

namespace orvex::test {

ScopedEnv::~ScopedEnv() {
  // Newest first matters when a name was edited twice: A=1, set to 2, then 3 saves 1 and 2, and
  // undoing 2 before 1 ends at 1.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      unsetenv(it->first.c_str());
    }
  }
}

void ScopedEnv::remember(const std::string& name) {
  const char* old = std::getenv(name.c_str());
  // The value is copied because a later setenv may invalidate getenv's pointer.
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
  remember(name);
  unsetenv(name.c_str());
}

TempRoots::TempRoots() : TempRoots(std::filesystem::path()) {}

// With a given `folder`, `dir_` stays empty, so nothing is deleted at the end. `env_` is declared
// last and so destroyed first: the variables are restored before a temporary folder is removed.
TempRoots::TempRoots(const std::filesystem::path& folder)
    : dir_(folder.empty() ? std::optional<TempDir>(std::in_place) : std::nullopt),
      root_((folder.empty() ? dir_->path() : folder) / "root"),
      home_((folder.empty() ? dir_->path() : folder) / "home") {
  std::filesystem::create_directories(root_);
  std::filesystem::create_directories(home_);
  env_.set("ORVEX_DESKTOP_DATA_ROOT", root_.string());
  env_.set("ORVEX_DESKTOP_CONFIG", config_path().string());
  env_.set("HOME", home_.string());
  env_.set("XDG_DATA_HOME", (home_ / ".local" / "share").string());
  for (const char* name :
       {"ORVEX_VANTEL_CONFIG", "ORVEX_DESKTOP_INSTANCE", "ORVEX_DESKTOP_APP_NAME",
        "ORVEX_DESKTOP_BUNDLE_ID", "ORVEX_DESKTOP_INSTANCE_MANIFEST", "ORVEX_DESKTOP_WORKSPACE",
        "ORVEX_VANTEL_PROFILE", "ORVEX_API_KEY", "OPENROUTER_API_KEY",
        "ORVEX_EVAL_EXEC_WORKER_API_KEY", "TMQ_WORKER_API_KEY", "ORVEX_VICTORIALOGS_BIN",
        "ORVEX_DIAGNOSTICS_SIDECAR", "ORVEX_OPTIMIZER_HOME", "ORVEX_OPTIMIZER_UV_PATH",
        "ORVEX_OPTIMIZER_FIXTURE_INSTALL", "ORVEX_OPTIMIZER_LIVE_INSTALL", "ORVEX_OPTIMIZER_INTERRUPT_INSTALL",
        "ORVEX_OPTIMIZER_FORCE_DIGEST_MISMATCH", "ORVEX_OPTIMIZER_DEV_MODE", "ORVEX_OPTIMIZER_PROJECT_ROOT",
        "ORVEX_OPTIMIZERS_BETA_URL", "OPTIMIZERS_BETA_URL", "OPTIMIZERS_BETA_SERVICE_TOKEN",
        "ORVEX_OPTIMIZERS_SFT_SERVICE_URL", "ORVEX_OPTIMIZERS_SFT_SERVICE_TOKEN"}) {
    env_.unset(name);
  }
}

}  // namespace orvex::test
