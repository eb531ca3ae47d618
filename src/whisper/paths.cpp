/*
 * Builds each speech path from an environment override or the home folder. The environment and its
 * interpreter follow whisper_home, while models_root has its own variable, so moving one leaves
 * the other in place.
 */
#include "whisper/paths.h"

#include "core/text.h"
#include "instance/environment.h"
#include "instance/user_dirs.h"

namespace orvex::whisper {

namespace {

std::filesystem::path under_home(const std::filesystem::path& relative) {
  std::optional<std::filesystem::path> home = instance::home_dir();
  return home ? *home / relative : relative;
}

}  // namespace

std::filesystem::path whisper_home() {
  // The test is for a set variable, so an empty value still wins over the default.
  if (std::optional<std::string> value = instance::env_raw("ORVEX_WHISPER_HOME")) return *value;
  return under_home(".orvex-desktop/whisper");
}

std::filesystem::path managed_env() { return whisper_home() / ".venv"; }

std::filesystem::path managed_python() { return managed_env() / "bin" / "python"; }

std::filesystem::path models_root() {
  if (std::optional<std::string> value = instance::env_raw("ORVEX_WHISPER_MODELS_DIR")) return *value;
  return under_home(".orvex-desktop/models/whisper");
}

std::string display(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

}  // namespace orvex::whisper
