/*
 * Locates the shipped resources by testing candidate folders for a marker directory. An explicit
 * override is final; without it, places near the executable are tried before the checkout path
 * compiled into the program.
 */
#include "instance/resources.h"

#include <system_error>
#include <vector>

#include "core/error.h"
#include "instance/environment.h"

namespace orvex::instance {

namespace {

std::optional<std::filesystem::path> build_checkout_root() {
#ifdef ORVEX_CHECKOUT_ROOT
  return std::filesystem::path(ORVEX_CHECKOUT_ROOT);
#else
  return std::nullopt;
#endif
}

std::filesystem::path running_executable() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw Error("resolve Orvex Desktop executable path").caused_by(Error(ec.message()));
  return exe;
}

}  // namespace

bool is_forgeway_root(const std::filesystem::path& candidate) {
  std::error_code ec;
  // With the error code, a folder that is missing or cannot be examined simply does not qualify,
  // and the search goes on.
  return std::filesystem::is_directory(candidate / kForgewayMarker, ec);
}

std::filesystem::path find_forgeway_root(
    const std::filesystem::path& executable,
    const std::optional<std::filesystem::path>& checkout_root) {
  std::filesystem::path dir = executable.parent_path();
  // A bare file name has no parent, so the working folder stands in. The parent of "." is empty,
  // which skips the two parent candidates below.
  if (dir.empty()) dir = ".";
  // Order is priority. For /opt/orvex/bin/app the search tries /opt/orvex/bin,
  // /opt/orvex/bin/resources, /opt/orvex/share/orvex, /opt/orvex/resources and last the checkout.
  std::vector<std::filesystem::path> candidates = {dir, dir / "resources"};
  std::filesystem::path parent = dir.parent_path();
  // The root folder is its own parent, hence the second test.
  if (!parent.empty() && parent != dir) {
    candidates.push_back(parent / "share" / "orvex");
    candidates.push_back(parent / "resources");
  }
  if (checkout_root) candidates.push_back(*checkout_root);
  for (const std::filesystem::path& candidate : candidates) {
    if (is_forgeway_root(candidate)) return candidate;
  }
  throw Error(
      "Orvex Desktop Devure resources are missing. Reinstall the app or set ORVEX_FORGEWAY_ROOT "
      "to a checkout containing services/devure-daemon/devure_daemon.");
}

std::filesystem::path forgeway_root() {
  if (std::optional<std::string> root = env_raw(kForgewayRootVariable)) {
    if (is_forgeway_root(*root)) return *root;
    // A wrong override raises an error instead of falling back, so a mistyped path is not hidden
    // by resources found elsewhere.
    throw Error(std::string(kForgewayRootVariable) + "=" + *root +
                " does not contain the required Devure sidecar resources");
  }
  return find_forgeway_root(running_executable(), build_checkout_root());
}

}  // namespace orvex::instance
