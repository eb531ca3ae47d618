#include "storage/content_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <optional>
#include <sstream>
#include <system_error>

#include "core/digest.h"
#include "core/error.h"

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

void write_stored_file(const std::filesystem::path& final_path, std::string_view bytes) {
  std::filesystem::path temp = temporary_path(final_path);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) throw errno_error(errno).context("create " + temp.string());
  try {
    write_all(fd, bytes);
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
  if (::rename(temp.c_str(), final_path.c_str()) != 0) {
    int code = errno;
    ::unlink(temp.c_str());
    throw errno_error(code).context("rename into " + final_path.string());
  }
  sync_directory(final_path.parent_path());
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

std::string hex_sha256(std::string_view bytes) { return sha256_hex(bytes); }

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
  std::string digest = hex_sha256(bytes);
  std::filesystem::path path = path_for(kind, digest);
  // A stored file is kept only while it still holds these bytes; a damaged one is replaced.
  if (holds(path, bytes.size(), digest)) return digest;

  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) throw Error(ec.message());
  write_stored_file(path, bytes);
  return digest;
}

std::string ContentStore::get_bytes(std::string_view kind, std::string_view digest) const {
  validate_kind(kind);
  if (!is_hex_digest(digest)) throw Error("invalid content digest");
  std::string expected = lower(digest);
  std::filesystem::path path = path_for(kind, expected);
  int open_errno = 0;
  std::optional<std::string> bytes = read_whole(path, &open_errno);
  if (!bytes) throw errno_error(open_errno).context("open " + path.string());
  std::string actual = hex_sha256(*bytes);
  if (actual != expected) {
    throw Error("content-addressed blob failed digest verification: expected " + std::string(digest) +
                ", got " + actual);
  }
  return std::move(*bytes);
}

}  // namespace orvex::storage
