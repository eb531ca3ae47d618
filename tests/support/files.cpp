/*
 * Free functions that share no state: whole files go through binary streams, permission bits come
 * from lstat, and two searches walk a tree recursively. files_holding reads each candidate through
 * slurp. The two walks treat errors differently, since open_to_others passes an error_code and
 * files_holding lets filesystem exceptions reach the test.
 */
#include "support/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace orvex::test {

std::string slurp(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void spit(const std::filesystem::path& file, std::string_view bytes) {
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  // Directory iteration has no defined order, so the sort below is what lets a test compare the
  // result with a fixed list.
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  // EXPECT_EQ does not return from the function, so after a failed lstat the zeroed info gives
  // mode 0.
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

std::vector<std::string> open_to_others(const std::filesystem::path& root) {
  std::vector<std::string> found;
  auto check = [&](const std::filesystem::path& path) {
    struct stat info {};
    // 0640 & 077 is 040, so that entry is listed; 0600 gives 0 and is not. Links are left out
    // because Linux reports them as 0777 whatever they point to.
    if (::lstat(path.c_str(), &info) == 0 && !S_ISLNK(info.st_mode) && (info.st_mode & 077) != 0) {
      found.push_back(path.lexically_relative(root).string());
    }
  };
  // The iterator yields only what lies below root, so root needs its own check.
  check(root);
  std::error_code code;
  // With an error_code, a failed open or step makes this the end iterator, and the entries found
  // so far are returned.
  for (auto it = std::filesystem::recursive_directory_iterator(root, code);
       it != std::filesystem::recursive_directory_iterator(); it.increment(code)) {
    check(it->path());
  }
  return found;
}

std::vector<std::string> files_holding(const std::filesystem::path& root, const std::string& text,
                                       const std::vector<std::filesystem::path>& skipped) {
  std::vector<std::string> found;
  for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::recursive_directory_iterator();
       ++it) {
    // Paths are compared as spelled, so a skipped path must be built from the same root.
    if (std::find(skipped.begin(), skipped.end(), it->path()) != skipped.end()) {
      // Without this, a skipped folder would be passed over but its contents still searched.
      it.disable_recursion_pending();
      continue;
    }
    // is_regular_file() follows links, hence the separate is_symlink() test.
    if (it->is_regular_file() && !it->is_symlink() && slurp(it->path()).find(text) != std::string::npos) {
      found.push_back(it->path().string());
    }
  }
  return found;
}

}  // namespace orvex::test
