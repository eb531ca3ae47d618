#include "core/private_files.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/files.h"

namespace orvex {

void make_private_folder(const std::filesystem::path& path, std::initializer_list<std::string_view> owned) {
  create_private_folders(path);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw os_error(errno);
  if ((info.st_mode & 077) == 0) return;
  bool ours = owned.size() == 0 || std::filesystem::is_empty(path);
  for (std::string_view name : owned) {
    struct stat entry {};
    if (::lstat((path / name).c_str(), &entry) == 0) ours = true;
  }
  if (ours && ::chmod(path.c_str(), kPrivateFolderMode) != 0) throw os_error(errno);
}

void keep_new_files_private() {
  const mode_t previous = ::umask(077);
  ::umask(previous | 077);
}

}  // namespace orvex
