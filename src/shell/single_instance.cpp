/*
 * Derives an application id from the data root, and takes a non-blocking exclusive flock whose
 * descriptor an InstanceLock owns until it is destroyed or assigned over.
 */
#include "shell/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/digest.h"
#include "core/error.h"
#include "core/files.h"

namespace orvex::shell {

std::string application_id(std::string_view base,
                           const std::optional<std::filesystem::path>& data_root) {
  std::string id(base);
  if (!data_root) return id;
  // Different spellings of one path give one id: "/srv/a/../b/" becomes "/srv/b/" here and
  // "/srv/b" once the trailing slash is cut. Symbolic links are not resolved.
  std::filesystem::path absolute = std::filesystem::absolute(*data_root).lexically_normal();
  std::string text = absolute.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return id + ".r" + sha256_hex(text).substr(0, 16);
}

std::optional<InstanceLock> InstanceLock::acquire(const std::filesystem::path& path) {
  // The lock lives in the data root, which is its owner's alone.
  try {
    create_private_folders(path.parent_path());
  } catch (...) {
    // Opening the lock below says what is wrong.
  }
  // flock belongs to the open file, so a program started with an inherited descriptor would keep
  // the lock; O_CLOEXEC prevents that.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw Error("cannot open the instance lock " + path.string() + ": " + errno_text(errno));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, since close may overwrite errno.
    int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return std::nullopt;
    throw Error("cannot lock " + path.string() + ": " + errno_text(error));
  }
  return InstanceLock(fd);
}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace orvex::shell
