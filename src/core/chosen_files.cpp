/*
 * Holds canonical path strings in one mutex-guarded set; a lookup compares text without touching
 * the disk, so a path that still contains links is not found.
 */
#include "core/chosen_files.h"

#include <mutex>
#include <set>
#include <string>
#include <system_error>

namespace orvex {

namespace {

std::mutex chosen_mutex;
std::set<std::string>& chosen() {
  static std::set<std::string> files;
  return files;
}

}  // namespace

void remember_chosen_file(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path canonical = std::filesystem::canonical(path, ec);
  // A directory, like a path that fails to resolve, is silently ignored.
  if (ec || !std::filesystem::is_regular_file(canonical, ec)) return;
  std::lock_guard lock(chosen_mutex);
  chosen().insert(canonical.string());
}

bool was_chosen_file(const std::filesystem::path& canonical) {
  std::lock_guard lock(chosen_mutex);
  return chosen().contains(canonical.string());
}

}  // namespace orvex
