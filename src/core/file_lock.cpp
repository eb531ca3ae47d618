#include "core/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <system_error>

#include "core/keyed_locks.h"

namespace orvex {

namespace fs = std::filesystem;

namespace {

// The file's name in its folder's canonical path: every path that names it (relative, through a
// link to its folder, with ".." in it) gives the same key.
std::string canonical_key(const fs::path& path) {
  std::error_code code;
  fs::path absolute = fs::absolute(path, code);
  if (code) return path.lexically_normal().string();
  fs::path folder = fs::weakly_canonical(absolute.parent_path(), code);
  if (code) return absolute.lexically_normal().string();
  return (folder / absolute.filename()).string();
}

}  // namespace

std::shared_ptr<std::mutex> process_file_mutex(const fs::path& path) {
  static KeyedLocks locks;
  return locks.lock_for(canonical_key(path));
}

FileWriteLock::FileWriteLock(const fs::path& file) : mutex_(process_file_mutex(file)), held_(*mutex_) {
  const fs::path lock_path = fs::path(file).concat(".lock");
  UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
  if (!fd) return;
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return;
  }
  lock_file_ = std::move(fd);
}

FileWriteLock::~FileWriteLock() {
  // Closing the lock file's descriptor releases its flock; the mutex goes after it.
  lock_file_.reset();
}

}  // namespace orvex
