/*
 * Narrows permissions at three points: on one folder, throughout an existing tree, and in the
 * umask for files yet to be created. Both folder functions test the bits 077 first and leave
 * entries that have none of them unchanged. The tree walk keeps its own stack of folders instead
 * of recursing.
 */
#include "core/private_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "core/files.h"

namespace orvex {

void make_private_folder(const std::filesystem::path& path, std::initializer_list<std::string_view> owned) {
  create_private_folders(path);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw os_error(errno);
  if ((info.st_mode & 077) == 0) return;
  bool ours = owned.size() == 0 || std::filesystem::is_empty(path);
  for (std::string_view name : owned) {
    // lstat lets a dangling link with an owned name count as present.
    struct stat entry {};
    if (::lstat((path / name).c_str(), &entry) == 0) ours = true;
  }
  if (ours && ::chmod(path.c_str(), kPrivateFolderMode) != 0) throw os_error(errno);
}

void narrow_tree_to_owner(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> folders{root};
  bool first = true;
  while (!folders.empty()) {
    const std::filesystem::path folder = std::move(folders.back());
    folders.pop_back();
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) {
      if (errno == ENOENT) continue;
      throw os_error(errno);
    }
    // A root that is a link is left alone like any other link.
    if (first && S_ISLNK(info.st_mode)) return;
    first = false;
    // The mask keeps the owner's and the special bits: 0755 becomes 0700, 0644 becomes 0600. A
    // folder is narrowed before it is listed.
    if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), info.st_mode & 07700) != 0 && errno != ENOENT) {
      throw os_error(errno);
    }
    if (!S_ISDIR(info.st_mode)) continue;
    std::error_code code;
    std::filesystem::directory_iterator entries(folder, code);
    if (code) {
      if (code == std::errc::no_such_file_or_directory) continue;
      throw os_error(code.value());
    }
    for (const std::filesystem::directory_entry& entry : entries) {
      struct stat child {};
      if (::lstat(entry.path().c_str(), &child) != 0) continue;
      if (S_ISDIR(child.st_mode)) {
        // Subfolders are narrowed when popped, other entries right here.
        folders.push_back(entry.path());
      } else if (!S_ISLNK(child.st_mode) && (child.st_mode & 077) != 0 &&
                 ::chmod(entry.path().c_str(), child.st_mode & 07700) != 0 && errno != ENOENT) {
        throw os_error(errno);
      }
    }
  }
}

void keep_new_files_private() {
  // umask can be read only by setting it, so the strict value goes in first and the second call
  // restores any further bits: 0127 ends as 0177.
  const mode_t previous = ::umask(077);
  ::umask(previous | 077);
}

}  // namespace orvex
