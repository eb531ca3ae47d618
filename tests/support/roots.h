// Keeps a test away from the user's own folders. ScopedEnv sets or removes environment variables
// and puts every previous value back when it goes away; TempRoots uses it to point the data and
// state roots, the configuration file, HOME and XDG_DATA_HOME at a fresh temporary folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace orvex::test {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  /// Sets `name` to `value` (any bytes) until this object goes away.
  void set(const std::string& name, const std::string& value);
  /// Removes `name` from the environment until this object goes away.
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

/// A temporary home, data root and state root. While it lives:
///   ORVEX_DESKTOP_DATA_ROOT = root()           (state root and data root)
///   ORVEX_DESKTOP_CONFIG    = root()/config.toml
///   HOME                    = home()
///   XDG_DATA_HOME           = home()/.local/share
/// and the variables that name an instance or carry a secret are removed, so that the
/// machine's own settings cannot leak into a test. Everything is restored afterwards.
class TempRoots {
 public:
  TempRoots();
  /// Roots in `folder`, which is kept when they go: a later run of the test program (a second
  /// start of the application on the same roots) makes them there again.
  explicit TempRoots(const std::filesystem::path& folder);

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path config_path() const { return root_ / "config.toml"; }
  /// The environment edits in force; a test may add its own, restored with the rest.
  ScopedEnv& env() { return env_; }

 private:
  std::optional<TempDir> dir_;
  std::filesystem::path root_;
  std::filesystem::path home_;
  ScopedEnv env_;
};

}  // namespace orvex::test
