/*
 * Gives folders one comparable text form and decides containment on it. canonical_text chains
 * canonical_directory and path_text, while within works on text alone and never touches the disk,
 * so both of its arguments should already be canonical.
 */
#include "scope/paths.h"

#include <system_error>
#include <vector>

#include "core/error.h"
#include "core/text.h"

namespace orvex::scope {

namespace {

// Empty parts are skipped, so "/a//b/" gives "a" and "b". The views point into the caller's text
// and must not outlive it.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

}  // namespace

std::filesystem::path canonical_directory(const std::string& path) {
  if (!std::filesystem::path(path).is_absolute()) throw Error("workspace paths must be absolute");
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(path, ec);
  if (ec) throw Error("workspace folder does not exist: " + path).caused_by(Error(ec.message()));
  // With ec passed, a failing query returns false and ends in this same refusal.
  if (!std::filesystem::is_directory(canonical, ec)) throw Error("workspace path is not a directory");
  return canonical;
}

std::string path_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

std::string canonical_text(const std::string& path) { return path_text(canonical_directory(path)); }

// The root "/" has no components and therefore contains every path.
bool within(std::string_view path, std::string_view root) {
  std::vector<std::string_view> inner = components(path);
  std::vector<std::string_view> outer = components(root);
  if (outer.size() > inner.size()) return false;
  for (std::size_t i = 0; i < outer.size(); ++i) {
    if (inner[i] != outer[i]) return false;
  }
  return true;
}

}  // namespace orvex::scope
