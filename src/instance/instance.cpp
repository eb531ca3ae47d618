/*
 * Derives the identity and the folders of this instance from environment variables, each with a
 * chain of defaults behind it. Folder overrides are taken as raw bytes, since a path need not be
 * UTF-8, while names go through trimming and a text check first.
 */
#include "instance/instance.h"

#include "core/text.h"
#include "instance/environment.h"
#include "instance/user_dirs.h"

namespace orvex::instance {

namespace {

// A text variable, trimmed; nothing when unset, not UTF-8, or blank.
std::optional<std::string> trimmed_text(const char* variable) {
  std::optional<std::string> value = env_text(variable);
  if (!value) return std::nullopt;
  std::string_view trimmed = orvex::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  // The trimmed view points into the local string, so it is copied before that string goes away.
  return std::string(trimmed);
}

}  // namespace

std::filesystem::path state_root() {
  // Being set is enough: an empty value is returned as an empty path and does not lead to the home
  // folder.
  if (std::optional<std::string> root = env_raw(kDataRootVariable)) return *root;
  if (std::optional<std::filesystem::path> home = home_dir()) return *home / kStateFolderName;
  return kStateFolderName;
}

std::filesystem::path data_root() {
  if (std::optional<std::string> root = env_raw(kDataRootVariable)) return *root;
  if (std::optional<std::filesystem::path> support = app_support_dir()) {
    return *support / kDataFolderName;
  }
  return std::filesystem::path(".") / kDataFolderName;
}

std::optional<std::string> name() {
  std::optional<std::string> value = trimmed_text(kInstanceVariable);
  // An invalid name such as "Dev" is dropped, not corrected, and the process then counts as
  // unnamed.
  if (!value || !is_valid_name(*value)) return std::nullopt;
  return value;
}

std::string display_name() {
  if (std::optional<std::string> app_name = trimmed_text(kAppNameVariable)) return *app_name;
  if (std::optional<std::string> instance = name()) {
    // The escape is a middle dot, so the instance "dev" shows as "Orvex Desktop · dev".
    return std::string(kProductTitle) + " \u00b7 " + *instance;
  }
  return kProductTitle;
}

std::optional<std::string> bundle_id() { return trimmed_text(kBundleIdVariable); }

bool is_valid_name(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  // front() needs the emptiness check above. This line refuses "1dev" and "-dev", while "dev-1"
  // passes.
  if (name.front() < 'a' || name.front() > 'z') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace orvex::instance
