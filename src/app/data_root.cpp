/*
 * Picks the data folder from the first source that applies, ending at the working directory; it
 * neither creates the folder nor checks that it exists.
 */
#include "app/data_root.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace orvex::app {

namespace {

// An empty HOME counts as unset and falls through to the user's password entry.
std::optional<std::filesystem::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return entry->pw_dir;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> data_root_override() {
  if (const char* root = std::getenv("ORVEX_DESKTOP_DATA_ROOT")) return std::filesystem::path(root);
  return std::nullopt;
}

std::filesystem::path data_root() {
  if (auto root = data_root_override()) return *root;
  // A relative value is ignored: /x gives /x/Orvex Desktop, while x moves on to the home folder.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg) / "Orvex Desktop";
  }
  if (auto home = home_folder()) return *home / ".local" / "share" / "Orvex Desktop";
  return std::filesystem::path(".") / "Orvex Desktop";
}

}  // namespace orvex::app
