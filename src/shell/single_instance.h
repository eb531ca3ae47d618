// Who counts as "the same application" for the single-instance guard. Instances that use
// different data roots are separate applications (a test run or a second development copy must
// not hand its launch to the user's window), so the data root is part of the identity. Without a
// session bus the guard falls back to an exclusive lock on a file in the data root.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvex::shell {

/// The application id for the session bus: `base` for the default data root, else `base`
/// followed by ".r" and 16 hex digits of the SHA-256 of the data root's absolute path.
std::string application_id(std::string_view base, const std::optional<std::filesystem::path>& data_root);

/// An exclusive advisory lock on a file, held until the object goes away.
class InstanceLock {
 public:
  /// Takes the lock on `path`, creating its folder and the file when needed. Returns nothing
  /// when another process holds it; throws orvex::Error when the file cannot be opened.
  static std::optional<InstanceLock> acquire(const std::filesystem::path& path);

  InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  ~InstanceLock();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace orvex::shell
