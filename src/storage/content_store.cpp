#include "storage/content_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <vector>
#include <cerrno>
#include <limits>
#include <optional>
#include <sstream>
#include <system_error>

#include "core/digest.h"
#include "core/error.h"
#include "core/files.h"

namespace orvex::storage {

namespace {

constexpr std::array<std::string_view, 7> kKinds = {
    "blobs", "previews", "traces", "exports", "trace_imports", "report_bundles", "artifact_bundles",
};

Error errno_error(int code) { return Error(std::system_category().message(code)); }

bool is_hex_digest(std::string_view digest) {
  if (digest.size() != 64) return false;
  for (char c : digest) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Reads the whole file, or nullopt when it cannot be opened.
std::optional<std::string> read_whole(const std::filesystem::path& path, int* open_errno) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (open_errno) *open_errno = errno;
    return std::nullopt;
  }
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      throw errno_error(code);
    }
    bytes.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return bytes;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw errno_error(errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// A temporary name beside `final_path` that no other writer uses: the digest, then this
// process's id and a per-process counter, then ".tmp". It never equals a stored file's name.
std::filesystem::path temporary_path(const std::filesystem::path& final_path) {
  static std::atomic<unsigned long long> counter{0};
  std::ostringstream name;
  name << final_path.filename().string() << '.' << ::getpid() << '-' << counter.fetch_add(1) << ".tmp";
  return final_path.parent_path() / name.str();
}

// Makes the rename that published a file durable.
void sync_directory(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Creates a temporary file (marked as this live writer's) and hands it to `fill`, then syncs and
// closes it. On any failure the temporary file is removed.
void write_temporary(const std::filesystem::path& temp, const std::function<void(int fd)>& fill) {
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) throw errno_error(errno).context("create " + temp.string());
  try {
    mark_owned(fd);
    fill(fd);
    if (::fsync(fd) != 0) throw errno_error(errno);
  } catch (...) {
    ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
  if (::close(fd) != 0) {
    int code = errno;
    ::unlink(temp.c_str());
    throw errno_error(code);
  }
}

void publish(const std::filesystem::path& temp, const std::filesystem::path& final_path) {
  if (::rename(temp.c_str(), final_path.c_str()) != 0) {
    int code = errno;
    ::unlink(temp.c_str());
    throw errno_error(code).context("rename into " + final_path.string());
  }
  sync_directory(final_path.parent_path());
}

void write_stored_file(const std::filesystem::path& final_path, std::string_view bytes) {
  std::filesystem::path temp = temporary_path(final_path);
  write_temporary(temp, [&](int fd) { write_all(fd, bytes); });
  publish(temp, final_path);
}

// The writer's process id in a temporary name "{name}.{pid}-{n}.tmp", when it has one.
std::optional<long> writer_of(const std::string& name) {
  if (!name.ends_with(".tmp")) return std::nullopt;
  std::string stem = name.substr(0, name.size() - 4);
  std::size_t dot = stem.rfind('.');
  std::size_t dash = stem.rfind('-');
  if (dot == std::string::npos || dash == std::string::npos || dash < dot) return std::nullopt;
  try {
    return std::stol(stem.substr(dot + 1, dash - dot - 1));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Whether the stored file at `path` still holds the bytes of `digest`: the same size, then the
// same SHA-256 (read as a stream). A missing or unreadable file does not.
bool holds(const std::filesystem::path& path, std::uintmax_t size, const std::string& digest) {
  std::error_code ec;
  if (std::filesystem::file_size(path, ec) != size || ec) return false;
  try {
    return sha256_file_hex(path) == digest;
  } catch (const Error&) {
    return false;
  }
}

}  // namespace

void validate_kind(std::string_view kind) {
  for (std::string_view known : kKinds) {
    if (kind == known) return;
  }
  throw Error("unsupported content store kind: " + std::string(kind));
}

std::filesystem::path ContentStore::path_for(std::string_view kind, std::string_view digest) const {
  bool splits = digest.size() == 2 ||
                (digest.size() > 2 && (static_cast<unsigned char>(digest[2]) & 0xC0) != 0x80);
  std::string prefix = splits ? std::string(digest.substr(0, 2)) : std::string("00");
  return root_ / std::string(kind) / prefix / std::string(digest);
}

std::string ContentStore::put_bytes(std::string_view kind, std::string_view bytes) const {
  validate_kind(kind);
  std::string digest = sha256_hex(bytes);
  std::filesystem::path path = path_for(kind, digest);
  // A stored file is kept only while it still holds these bytes; a damaged one is replaced.
  if (holds(path, bytes.size(), digest)) return digest;

  with_context("create " + path.parent_path().string(), [&] { create_private_folders(path.parent_path()); });
  write_stored_file(path, bytes);
  return digest;
}

ContentStore::PutFile ContentStore::put_file(std::string_view kind, const std::filesystem::path& source,
                                             std::uint64_t max_bytes, const std::string& too_large) const {
  validate_kind(kind);
  std::filesystem::path folder = root_ / std::string(kind);
  with_context("create " + folder.string(), [&] { create_private_folders(folder); });
  // The source comes from outside (an import, a child's output): opened without waiting and
  // only as a regular file; the size is bounded while it is copied.
  OpenedFile opened;
  try {
    opened = open_outside_file(source, std::numeric_limits<std::uint64_t>::max());
  } catch (const Error& failure) {
    const OutsideReadFailure* why = failure.find<OutsideReadFailure>();
    throw Error(why ? why->reason : failure.chain()).context("open " + source.string());
  }
  const int in = opened.fd.get();
  // Copied to a temporary file in the kind's folder while hashing, then renamed into place.
  std::filesystem::path temp = temporary_path(folder / "incoming");
  PutFile out;
  try {
    Sha256 hash;
    write_temporary(temp, [&](int fd) {
      std::vector<char> buffer(1 << 16);
      for (;;) {
        ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw errno_error(errno).context("read " + source.string());
        if (n == 0) break;
        out.size += static_cast<std::uint64_t>(n);
        if (out.size > max_bytes) throw Error(too_large);
        std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
        hash.update(chunk);
        write_all(fd, chunk);
      }
    });
    out.digest = hash.finish_hex();
  } catch (...) {
    opened.fd.reset();
    throw;
  }
  opened.fd.reset();
  std::filesystem::path path = path_for(kind, out.digest);
  if (holds(path, out.size, out.digest)) {
    ::unlink(temp.c_str());
    return out;
  }
  try {
    with_context("create " + path.parent_path().string(), [&] { create_private_folders(path.parent_path()); });
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  publish(temp, path);
  return out;
}

void ContentStore::remove_abandoned_writes() const {
  // Writers that died an hour ago or more and whose process id was taken by another process
  // are caught by the age; those whose process is gone, at once.
  constexpr std::chrono::hours kGrace{1};
  for (std::string_view kind : kKinds) {
    std::error_code ec;
    std::filesystem::recursive_directory_iterator it(root_ / std::string(kind), ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      if (it.depth() > 1) {
        it.disable_recursion_pending();
        continue;
      }
      std::error_code type_ec;
      if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
      std::string name = it->path().filename().string();
      std::optional<long> writer = writer_of(name);
      if (!name.ends_with(".tmp") || !left_by_dead_writer(it->path(), writer, kGrace)) continue;
      std::filesystem::remove(it->path(), type_ec);
    }
  }
}

std::string ContentStore::get_bytes(std::string_view kind, std::string_view digest) const {
  validate_kind(kind);
  if (!is_hex_digest(digest)) throw Error("invalid content digest");
  std::string expected = lower(digest);
  std::filesystem::path path = path_for(kind, expected);
  int open_errno = 0;
  std::optional<std::string> bytes = read_whole(path, &open_errno);
  if (!bytes) throw errno_error(open_errno).context("open " + path.string());
  std::string actual = sha256_hex(*bytes);
  if (actual != expected) {
    throw Error("content-addressed blob failed digest verification: expected " + std::string(digest) +
                ", got " + actual);
  }
  return std::move(*bytes);
}

}  // namespace orvex::storage
