/*
 * Finds the user's home and data folders, preferring the environment and turning to the password
 * database when HOME gives nothing.
 */
#include "instance/user_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "instance/environment.h"

namespace orvex::instance {

namespace {

std::optional<std::filesystem::path> password_home() {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 4096);
  passwd entry{};
  passwd* found = nullptr;
  int rc;
  // ERANGE means the entry did not fit, so the buffer doubles until it reaches 1 MiB; from 4096
  // bytes that takes eight doublings.
  while ((rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  // A zero result with no entry found means the user is not listed, so both are tested.
  if (rc != 0 || !found || !found->pw_dir || !*found->pw_dir) return std::nullopt;
  // pw_dir points into the local buffer, and the path takes its own copy.
  return std::filesystem::path(found->pw_dir);
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
  std::optional<std::string> home = env_raw("HOME");
  if (home && !home->empty()) return std::filesystem::path(*home);
  return password_home();
}

std::optional<std::filesystem::path> app_support_dir() {
  std::optional<std::string> xdg = env_raw("XDG_DATA_HOME");
  // A relative or empty XDG_DATA_HOME is ignored and the home folder is used.
  if (xdg && std::filesystem::path(*xdg).is_absolute()) return std::filesystem::path(*xdg);
  std::optional<std::filesystem::path> home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "share";
}

}  // namespace orvex::instance
