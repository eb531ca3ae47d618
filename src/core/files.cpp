#include "core/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "core/error.h"
#include "core/ids.h"
#include "core/process.h"
#include "core/process_records.h"
#include "core/text.h"

namespace orvex {
namespace fs = std::filesystem;
namespace {

constexpr int kMaxSymlinks = 40;  // as the kernel's ELOOP limit

std::string shown(const fs::path& path) { return utf8_lossy(path.string()); }

[[noreturn]] void fail_errno(std::string_view action, const fs::path& path, int error) {
  throw Error::typed(OsErrno{error}, fmt::format("failed to {} {}: {}", action, shown(path), errno_text(error)));
}

// Closes the descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  /// Closes now and returns close()'s errno, or 0.
  int close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Removes the temporary file unless the write got as far as renaming it.
class TemporaryFile {
 public:
  TemporaryFile(int folder, fs::path name) : folder_(folder), name_(std::move(name)) {}
  ~TemporaryFile() {
    if (!name_.empty()) ::unlinkat(folder_, name_.c_str(), 0);
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  void release() { name_.clear(); }

 private:
  int folder_;
  fs::path name_;
};

std::optional<std::string> read_whole(const fs::path& path, bool missing_is_empty) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (missing_is_empty && errno == ENOENT) return std::nullopt;
    fail_errno("read", path, errno);
  }
  std::string out;
  struct stat info {};
  if (::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode)) out.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail_errno("read", path, errno);
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

[[noreturn]] void refuse(const fs::path& path, std::string reason, bool not_a_file = false) {
  std::string message = fmt::format("failed to read {}: {}", shown(path), reason);
  throw Error::typed(OutsideReadFailure{std::move(reason), not_a_file}, std::move(message));
}

/// Opens `name` in the folder open as `folder` (AT_FDCWD: `name` as a path); `path` names it.
std::optional<OpenedFile> open_outside(int folder, const char* name, const fs::path& path, std::uint64_t max_bytes,
                                       Links links, bool missing_is_none) {
  // O_NONBLOCK: opening a FIFO without a writer, or a device, returns at once instead of waiting;
  // O_NOCTTY: a terminal never becomes ours.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (links == Links::refuse) flags |= O_NOFOLLOW;
  UniqueFd fd(::openat(folder, name, flags));
  if (!fd) {
    const int error = errno;
    if (missing_is_none && error == ENOENT) return std::nullopt;
    if (error == ELOOP && links == Links::refuse) refuse(path, "is a symbolic link", true);
    refuse(path, errno_text(error));
  }
  // What was opened decides, not what a look at the path before showed.
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) refuse(path, errno_text(errno));
  if (!S_ISREG(info.st_mode)) refuse(path, fmt::format("not a regular file ({})", file_kind(info.st_mode)), true);
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size > max_bytes) refuse(path, fmt::format("larger than {} bytes", max_bytes));
  return OpenedFile{std::move(fd), size};
}

std::optional<OpenedFile> open_outside(const fs::path& path, std::uint64_t max_bytes, Links links, bool missing_is_none) {
  return open_outside(AT_FDCWD, path.c_str(), path, max_bytes, links, missing_is_none);
}

std::optional<std::string> read_outside(const fs::path& path, std::uint64_t max_bytes, Links links, bool missing_is_none) {
  std::optional<OpenedFile> file = open_outside(path, max_bytes, links, missing_is_none);
  if (!file) return std::nullopt;
  return read_opened_file(*file, path, max_bytes);
}

void write_all(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail_errno("write", path, errno);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A name no other writer uses: the target's name (shortened so the whole stays within the
// 255-byte limit), the process id, a per-process counter and random digits.
fs::path temporary_name(const fs::path& folder, const fs::path& target) {
  static std::atomic<std::uint64_t> counter{0};
  const std::string base = target.filename().string();
  return folder / fmt::format(".{}.tmp-{}-{}-{}", take_bytes(base, 160), ::getpid(), counter++, random_hex(6));
}

}  // namespace

std::string_view file_kind(unsigned mode) {
  if (S_ISREG(mode)) return "a file";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "of another kind";
}

std::vector<std::string> names_in_folder(int folder) {
  UniqueFd listing(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing) throw os_error(errno);
  DIR* stream = ::fdopendir(listing.get());
  if (stream == nullptr) throw os_error(errno);
  listing.release();
  std::unique_ptr<DIR, int (*)(DIR*)> closer(stream, ::closedir);
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  if (errno != 0) throw os_error(errno);
  return names;
}

std::string read_file(const fs::path& path) { return *read_whole(path, false); }

std::optional<std::string> read_file_if_exists(const fs::path& path) { return read_whole(path, true); }

OpenedFile open_outside_file(const fs::path& path, std::uint64_t max_bytes, Links links) {
  return *open_outside(path, max_bytes, links, false);
}

std::optional<OpenedFile> open_outside_file_if_exists(const fs::path& path, std::uint64_t max_bytes, Links links) {
  return open_outside(path, max_bytes, links, true);
}

std::optional<OpenedFile> open_outside_file_at_if_exists(int folder, const std::string& name, const fs::path& path,
                                                         std::uint64_t max_bytes) {
  return open_outside(folder, name.c_str(), path, max_bytes, Links::refuse, true);
}

std::string read_opened_file(OpenedFile& file, const fs::path& path, std::uint64_t max_bytes) {
  std::string out;
  out.reserve(static_cast<std::size_t>(std::min(file.size, max_bytes)));
  char buffer[64 * 1024];
  for (;;) {
    // One byte past the bound tells a file that grew from one that ends there.
    const std::uint64_t room = max_bytes - std::min<std::uint64_t>(max_bytes, out.size()) + 1;
    const ssize_t n = ::read(file.fd.get(), buffer, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, room)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) refuse(path, errno_text(errno));
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > max_bytes) refuse(path, fmt::format("larger than {} bytes", max_bytes));
  }
}

std::string read_outside_file(const fs::path& path, std::uint64_t max_bytes, Links links) {
  return *read_outside(path, max_bytes, links, false);
}

std::optional<std::string> read_outside_file_if_exists(const fs::path& path, std::uint64_t max_bytes, Links links) {
  return read_outside(path, max_bytes, links, true);
}

std::optional<std::string> read_file_tail(const fs::path& path, std::size_t max_bytes) {
  // The logs of children: a FIFO or a device in their place is refused, never waited on or
  // read without end.
  std::optional<OpenedFile> file = open_outside_file_if_exists(path, std::numeric_limits<std::uint64_t>::max());
  if (!file) return std::nullopt;
  const UniqueFd& fd = file->fd;
  const std::uint64_t size = file->size;
  const std::uint64_t start = size > max_bytes ? size - max_bytes : 0;
  std::string out(static_cast<std::size_t>(size - start), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(fd.get(), out.data() + got, out.size() - got, static_cast<off_t>(start + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail_errno("read", path, errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  // A cut inside a UTF-8 character drops the character's leading bytes that were cut off.
  if (start > 0) {
    std::size_t skip = 0;
    while (skip < out.size() && skip < 3 && (static_cast<unsigned char>(out[skip]) & 0xC0) == 0x80) ++skip;
    out.erase(0, skip);
  }
  return out;
}

void write_file_atomic(const fs::path& path, std::string_view bytes, unsigned mode) {
  write_file_atomic_streamed(path, [&](const FileSink& write) { write(bytes); }, mode);
}

void write_file_atomic_streamed(const fs::path& path, const std::function<void(const FileSink&)>& fill, unsigned mode) {
  if (path.filename().empty()) throw Error(fmt::format("cannot write {}: not a file name", shown(path)));
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  Fd folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder_fd.get() < 0) fail_errno("create a temporary file for", path, errno);
  write_file_atomic_at(folder_fd.get(), path.filename(), fill, mode, path);
}

void write_file_atomic_at(int folder, const fs::path& name, const std::function<void(const FileSink&)>& fill,
                          unsigned mode, const fs::path& shown_path) {
  if (name.empty() || name.has_parent_path()) {
    throw Error(fmt::format("cannot write {}: not a file name", shown(shown_path)));
  }
  int raw = -1;
  fs::path temporary;
  for (int attempt = 0; raw < 0; ++attempt) {
    temporary = temporary_name(fs::path(), name);
    raw = ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   static_cast<mode_t>(mode));
    if (raw < 0 && (errno != EEXIST || attempt >= 8)) fail_errno("create a temporary file for", shown_path, errno);
  }
  Fd fd(raw);
  TemporaryFile guard(folder, temporary);

  fill([&](std::string_view piece) { write_all(fd.get(), piece, shown_path); });
  if (::fsync(fd.get()) != 0) fail_errno("sync", shown_path, errno);
  if (const int error = fd.close()) fail_errno("close", shown_path, error);
  if (::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) fail_errno("replace", shown_path, errno);
  guard.release();
  // Some file systems cannot sync a folder and say so with EINVAL; the rename itself stands.
  if (::fsync(folder) != 0 && errno != EINVAL) fail_errno("sync folder", shown_path.parent_path(), errno);
}

std::optional<std::string> not_a_file_of_ours(const struct stat& info) {
  if (!S_ISREG(info.st_mode)) return fmt::format("not a regular file ({})", file_kind(info.st_mode));
  if (info.st_nlink > 1) return std::string("has more than one name");
  return std::nullopt;
}

UniqueFd open_file_for_writing(const fs::path& path, Existing existing, unsigned mode) {
  auto refuse_write = [&](const std::string& reason) {
    throw Error(fmt::format("failed to open {} for writing: {}", shown(path), reason));
  };
  // O_NONBLOCK: a FIFO without a reader fails at once (and one with a reader is refused below)
  // instead of waiting; O_NOCTTY: a terminal never becomes ours. No O_TRUNC: nothing is cut
  // before the descriptor is known to be a file of this application's alone.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                     static_cast<mode_t>(mode)));
  struct stat info {};
  if (!fd) {
    const int error = errno;
    if (error == ELOOP) refuse_write("is a symbolic link");
    if (::lstat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) {
      refuse_write(fmt::format("not a regular file ({})", file_kind(info.st_mode)));
    }
    refuse_write(errno_text(error));
  }
  if (::fstat(fd.get(), &info) != 0) refuse_write(errno_text(errno));
  if (const std::optional<std::string> why = not_a_file_of_ours(info)) refuse_write(*why);
  const int flags = ::fcntl(fd.get(), F_GETFL);
  const int wanted = (flags & ~O_NONBLOCK) | (existing == Existing::append_each_write ? O_APPEND : 0);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, wanted) != 0) refuse_write(errno_text(errno));
  if (existing == Existing::truncate) {
    if (::ftruncate(fd.get(), 0) != 0) refuse_write(errno_text(errno));
  } else if (::lseek(fd.get(), 0, SEEK_END) < 0) {
    refuse_write(errno_text(errno));
  }
  return fd;
}

std::string errno_text(int error) {
  char buffer[256];
  // The GNU strerror_r returns the text, which need not be in the buffer.
  return ::strerror_r(error, buffer, sizeof buffer);
}

Error os_error(int error) {
  return Error::typed(OsErrno{error}, fmt::format("{} (os error {})", errno_text(error), error));
}

void create_private_folders(const fs::path& path) {
  if (path.empty()) return;
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    if (!S_ISDIR(info.st_mode)) throw os_error(ENOTDIR);
    return;
  }
  if (errno != ENOENT) throw os_error(errno);
  fs::path parent = path.parent_path();
  if (!parent.empty() && parent != path) create_private_folders(parent);
  if (::mkdir(path.c_str(), kPrivateFolderMode) != 0) {
    if (errno == EEXIST && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return;  // made meanwhile
    throw os_error(errno);
  }
  // mkdir's mode passes through the umask; the folder must be usable by its owner all the same.
  if (::chmod(path.c_str(), kPrivateFolderMode) != 0) throw os_error(errno);
}

void restrict_to_owner(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
  if ((info.st_mode & 0777) != kSecretFileMode) (void)::chmod(path.c_str(), kSecretFileMode);
}

void mark_owned(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) throw os_error(errno);
  }
}

bool left_by_dead_writer(const fs::path& marked, std::optional<long> pid, std::chrono::seconds grace) {
  Fd fd(::open(marked.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) return false;
  if (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) return false;  // its owner still lives
  if (pid && *pid > 0 && ::kill(static_cast<pid_t>(*pid), 0) != 0 && errno == ESRCH) return true;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return false;
  auto modified = std::chrono::system_clock::from_time_t(info.st_mtim.tv_sec);
  return std::chrono::system_clock::now() - modified > grace;
}

namespace {

// The file in an owned folder that marks it as a live writer's, holding the writer's pid.
constexpr const char* kOwnerMark = ".owner";

// A leftover whose writer cannot be told dead by its pid (it died before writing it, or the pid
// now names another process) is removed once it is this old.
constexpr std::chrono::hours kLeftoverGrace{1};

}  // namespace

OwnedFolder::OwnedFolder(const fs::path& root, std::string_view prefix) {
  with_context(root.string(), [&] { create_private_folders(root); });
  std::error_code ec;
  const fs::path absolute_root = fs::absolute(root, ec);
  if (ec) throw Error(ec.message() + ": " + root.string());
  fs::path mark;
  // A sweep removes an empty folder that has no mark yet; the folder is then made anew.
  for (int attempt = 0; !owner_; ++attempt) {
    fs::path folder = absolute_root / (std::string(prefix) + uuid_v4_simple());
    if (::mkdir(folder.c_str(), kPrivateFolderMode) != 0) throw Error(errno_text(errno) + ": " + folder.string());
    path_ = std::move(folder);
    mark = path_ / kOwnerMark;
    owner_.reset(::open(mark.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!owner_ && errno == ENOENT && attempt < 3) continue;
    break;
  }
  if (!owner_) {
    const int code = errno;
    fs::remove_all(path_, ec);
    throw Error(errno_text(code) + ": " + mark.string());
  }
  try {
    mark_owned(owner_.get());
  } catch (const Error& e) {
    owner_.reset();
    fs::remove_all(path_, ec);
    throw Error(e.message() + ": " + mark.string());
  }
  std::string pid = std::to_string(::getpid());
  if (std::optional<std::uint64_t> started = process_start_ticks(::getpid())) pid += " " + std::to_string(*started);
  (void)!::write(owner_.get(), pid.data(), pid.size());
}

void OwnedFolder::finish() {
  if (!owner_) return;
  ::unlink((path_ / kOwnerMark).c_str());
  owner_.reset();
}

bool folder_left_behind(const fs::path& folder, UnmarkedFolder unmarked) {
  const fs::path mark = folder / kOwnerMark;
  // Nullopt when the folder has no mark; otherwise whether its writer is gone.
  auto by_mark = [&]() -> std::optional<bool> {
    struct stat info {};
    if (::lstat(mark.c_str(), &info) != 0) {
      if (errno == ENOENT) return std::nullopt;
      return false;
    }
    // "{pid} {start ticks}" (an older mark holds the pid alone).
    std::optional<long> pid;
    std::optional<std::uint64_t> started;
    try {
      const std::string text = read_outside_file(mark, 64, Links::refuse);
      std::size_t used = 0;
      pid = std::stol(text, &used);
      if (text.find_first_not_of(' ', used) != std::string::npos) started = std::stoull(text.substr(used));
    } catch (const std::exception&) {
      // No pid written yet (or only part of it): only the age can tell.
    }
    // A process that now has the writer's pid but started at another time is not the writer: the
    // pid was given out again (on a busy machine that takes seconds), and the writer is gone.
    if (pid && started && *pid > 0 && process_start_ticks(static_cast<pid_t>(*pid)) != started) {
      return left_by_dead_writer(mark, std::nullopt, std::chrono::seconds(0));
    }
    return left_by_dead_writer(mark, pid, kLeftoverGrace);
  };
  if (std::optional<bool> gone = by_mark()) return *gone;
  // Empty and unmarked: a writer killed between making and marking it. A live writer in that
  // moment makes another; a folder that is not empty is never removed this way.
  if (::rmdir(folder.c_str()) == 0) return true;
  // A writer that had just made it may have marked it meanwhile.
  if (std::optional<bool> gone = by_mark()) return *gone;
  if (unmarked == UnmarkedFolder::at_once) return true;
  // A writer killed before it marked the folder (or one from before marks existed).
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return false;
  const auto modified = std::chrono::system_clock::from_time_t(info.st_mtim.tv_sec);
  return std::chrono::system_clock::now() - modified > kLeftoverGrace;
}

std::size_t remove_abandoned_temporaries(const fs::path& folder) {
  constexpr std::chrono::hours kGrace{1};
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // ".{name}.tmp-{pid}-{counter}-{random}", as temporary_name makes it.
    const std::size_t mark = name.rfind(".tmp-");
    if (!name.starts_with('.') || mark == std::string::npos || mark == 0) continue;
    const std::size_t digits = mark + 5;
    const std::size_t dash = name.find('-', digits);
    if (dash == std::string::npos || dash == digits ||
        !std::all_of(name.begin() + digits, name.begin() + dash, [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    std::optional<long> pid;
    if (dash - digits < 10) pid = std::stol(name.substr(digits, dash - digits));
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;
    if (!left_by_dead_writer(it->path(), pid, kGrace)) continue;
    if (fs::remove(it->path(), entry_ec)) ++removed;
  }
  return removed;
}

fs::path canonical_path(const fs::path& path) {
  std::error_code error;
  fs::path resolved = fs::canonical(path, error);
  if (error) throw Error(fmt::format("failed to resolve {}: {}", shown(path), error.message()));
  return resolved;
}

fs::path weakly_canonical_path(const fs::path& path) {
  std::error_code error;
  const fs::path absolute = fs::absolute(path, error);
  if (error) throw Error(fmt::format("failed to resolve {}: {}", shown(path), error.message()));

  // Walk the components, keeping `resolved` free of links: a link is replaced by its target's
  // components, so ".." after it climbs from where the link really leads.
  std::deque<fs::path> pending(std::next(absolute.begin()), absolute.end());
  fs::path resolved = absolute.root_path();
  int links = 0;
  while (!pending.empty()) {
    const fs::path part = std::move(pending.front());
    pending.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      resolved = resolved.parent_path();
      continue;
    }
    fs::path next = resolved / part;
    const fs::file_status status = fs::symlink_status(next, error);
    if (error && error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory) {
      throw Error(fmt::format("failed to resolve {}: {}", shown(path), error.message()));
    }
    if (fs::is_symlink(status)) {
      if (++links > kMaxSymlinks) throw Error(fmt::format("failed to resolve {}: too many symbolic links", shown(path)));
      const fs::path target = fs::read_symlink(next, error);
      if (error) throw Error(fmt::format("failed to resolve {}: {}", shown(path), error.message()));
      if (target.is_absolute()) resolved = target.root_path();
      const fs::path rest = target.relative_path();
      pending.insert(pending.begin(), rest.begin(), rest.end());
      continue;
    }
    resolved = std::move(next);
  }
  return resolved;
}

bool path_is_within(const fs::path& root, const fs::path& path) {
  auto inner = path.begin();
  for (auto outer = root.begin(); outer != root.end(); ++outer) {
    if (outer->empty()) continue;  // a trailing separator
    if (inner == path.end() || *inner != *outer) return false;
    ++inner;
  }
  return true;
}

fs::path resolve_inside_root(const fs::path& root, const fs::path& candidate) {
  const fs::path resolved_root = weakly_canonical_path(root);
  const fs::path resolved = weakly_canonical_path(resolved_root / candidate);
  if (!path_is_within(resolved_root, resolved)) {
    throw Error(fmt::format("path `{}` is outside `{}`", shown(candidate), shown(resolved_root)));
  }
  return resolved;
}

bool is_inside_root(const fs::path& root, const fs::path& candidate) {
  try {
    resolve_inside_root(root, candidate);
    return true;
  } catch (const Error&) {
    return false;
  }
}

namespace {

/// What is left of `path` below `root`, compared component by component; nothing when `path`
/// does not lie there. Neither is resolved: the rest is walked from the folder's descriptor.
std::optional<fs::path> below(const fs::path& root, const fs::path& path) {
  auto inner = path.begin();
  for (auto outer = root.begin(); outer != root.end(); ++outer) {
    if (outer->empty()) continue;  // a trailing separator
    if (inner == path.end() || *inner != *outer) return std::nullopt;
    ++inner;
  }
  fs::path rest;
  for (; inner != path.end(); ++inner) rest /= *inner;
  return rest;
}

}  // namespace

EntryInside resolve_entry_inside(const fs::path& root, const fs::path& relative) {
  const fs::path whole = root / relative;
  const auto failed = [&](const std::string& reason) {
    return Error(fmt::format("failed to resolve {}: {}", shown(whole), reason));
  };
  const auto leads_out = [&] {
    return Error::typed(LeadsOutside{}, fmt::format("{} leads out of {}", shown(whole), shown(root)));
  };
  UniqueFd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top) throw failed(errno_text(errno));
  // The names an absolute link target may give the folder by.
  std::vector<fs::path> names{fs::absolute(root).lexically_normal()};
  std::error_code ec;
  if (fs::path resolved = fs::canonical(root, ec); !ec) names.push_back(std::move(resolved));

  // The folders reached so far, each opened from the one before: the last is where the walk is,
  // and ".." goes back one, never past the first.
  std::vector<UniqueFd> folders;
  folders.push_back(std::move(top));
  std::deque<std::string> pending;
  const auto push_front = [&](const fs::path& path) {
    std::vector<std::string> parts;
    for (const fs::path& part : path) {
      if (!part.empty()) parts.push_back(part.string());
    }
    pending.insert(pending.begin(), parts.begin(), parts.end());
  };
  int links = 0;
  const auto follow = [&](const fs::path& target) {
    if (++links > kMaxSymlinks) throw failed("too many symbolic links");
    if (!target.is_absolute()) {
      push_front(target);
      return;
    }
    for (const fs::path& name : names) {
      if (std::optional<fs::path> rest = below(name, target)) {
        folders.resize(1);
        push_front(*rest);
        return;
      }
    }
    throw leads_out();
  };
  // The target of `name` in `folder` when it is a symbolic link; nothing when it is none or
  // missing.
  const auto link_at = [&](int folder, const std::string& name) -> std::optional<fs::path> {
    char target[4096];
    const ssize_t n = ::readlinkat(folder, name.c_str(), target, sizeof target);
    if (n >= 0 && static_cast<std::size_t>(n) < sizeof target) {
      return fs::path(std::string(target, static_cast<std::size_t>(n)));
    }
    if (n >= 0) throw failed(errno_text(ENAMETOOLONG));
    if (errno == EINVAL || errno == ENOENT) return std::nullopt;
    throw failed(errno_text(errno));
  };

  if (relative.is_absolute()) {
    follow(relative);
  } else {
    push_front(relative);
  }
  while (!pending.empty()) {
    const std::string part = std::move(pending.front());
    pending.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      if (folders.size() == 1) throw leads_out();
      folders.pop_back();
      continue;
    }
    const int at = folders.back().get();
    if (pending.empty()) {
      if (std::optional<fs::path> target = link_at(at, part)) {
        follow(*target);
        continue;
      }
      return EntryInside{std::move(folders.back()), part};
    }
    UniqueFd next(::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next) {
      folders.push_back(std::move(next));
      continue;
    }
    const int error = errno;
    if (error == ELOOP || error == ENOTDIR) {
      if (std::optional<fs::path> target = link_at(at, part)) {
        follow(*target);
        continue;
      }
    }
    throw failed(errno_text(error));
  }
  throw failed("names no entry of the folder");
}

}  // namespace orvex
