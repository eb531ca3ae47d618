/*
 * Resolves a screenshot path, picks the media type from the resolved name, checks the size, then
 * reads the bytes under a cap and encodes them. The size is tested three times because the file
 * can change in between: by path, on the opened descriptor, and while reading. The raw reading
 * errors are turned into coded application errors, so the caller sees one family of exceptions.
 */
#include "instance/image_preview.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>

#include "core/app_error.h"
#include "core/base64.h"
#include "core/error.h"
#include "core/files.h"
#include "core/text.h"

namespace orvex::instance {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTooLarge = "Screenshot must be a file smaller than 20 MB";

// Expects the extension without its dot and ignores ASCII case, so "PNG" and "png" give the same
// type.
std::optional<std::string_view> media_type(std::string_view extension) {
  const std::string lower = ascii_lower(extension);
  if (lower == "png") return "image/png";
  if (lower == "jpg" || lower == "jpeg") return "image/jpeg";
  if (lower == "webp") return "image/webp";
  if (lower == "gif") return "image/gif";
  return std::nullopt;
}

// Closes the descriptor when the read is over, whatever happens.
struct Descriptor {
  int fd;
  ~Descriptor() {
    // A failed open leaves -1 here, and there is then nothing to close.
    if (fd >= 0) ::close(fd);
  }
};

// Opens the resolved file without following a link put in its place and without blocking on a
// FIFO, then requires a regular file.
std::string read_preview(const fs::path& canonical, std::size_t limit) {
  Descriptor file{::open(canonical.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
  if (file.fd < 0) throw AppError::coded(app_error_code::kIo, "Screenshot could not be read");
  struct stat info {};
  // Asks about the descriptor rather than the path, so the checks below concern the very file that
  // will be read, even if the path was replaced after the caller's checks.
  if (::fstat(file.fd, &info) != 0) throw AppError::coded(app_error_code::kIo, "Screenshot could not be read");
  if (!S_ISREG(info.st_mode) || static_cast<std::uintmax_t>(info.st_size) > limit) {
    throw AppError::coded(app_error_code::kInternal, std::string(kTooLarge));
  }
  std::optional<std::string> bytes;
  try {
    bytes = read_capped(file.fd, limit);
  } catch (const Error&) {
    throw AppError::coded(app_error_code::kIo, "Screenshot could not be read");
  }
  // No bytes means that the file passed the size check above and then turned out longer than the
  // limit while being read.
  if (!bytes) throw AppError::coded(app_error_code::kInternal, std::string(kTooLarge));
  return std::move(*bytes);
}

}  // namespace

std::optional<std::string> read_capped(int fd, std::size_t limit) {
  constexpr std::size_t kChunk = 65536;
  // A read interrupted by a signal is repeated; any other error is thrown.
  auto read_some = [&](char* into, std::size_t size) -> std::size_t {
    for (;;) {
      const ssize_t n = ::read(fd, into, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      throw Error(std::string("read: ") + errno_text(errno));
    }
  };
  std::string bytes;
  struct stat info {};
  // The reported size only saves reallocations. It is capped at the limit and may be wrong or
  // unavailable, since the loop below relies on read alone.
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    bytes.reserve(std::min<std::uintmax_t>(static_cast<std::uintmax_t>(info.st_size), limit));
  }
  while (bytes.size() < limit) {
    const std::size_t before = bytes.size();
    // Each request is cut to the room left. With a limit of 100000 and full reads, the loop asks
    // for 65536 and then 34464 bytes, and leaves with exactly 100000.
    const std::size_t want = std::min(kChunk, limit - before);
    bytes.resize(before + want);
    const std::size_t n = read_some(bytes.data() + before, want);
    // Short reads are normal, so the buffer shrinks back to what arrived and the next round
    // continues from there.
    bytes.resize(before + n);
    if (n == 0) return bytes;
  }
  // Exactly `limit` bytes so far: one more byte means the file is larger than allowed.
  char probe = 0;
  if (read_some(&probe, 1) != 0) return std::nullopt;
  return bytes;
}

std::string image_preview_data_url(const fs::path& path, std::size_t limit) {
  std::error_code ec;
  // Links are resolved before the extension is taken, so shot.png pointing to notes.txt is judged
  // as txt and refused.
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) throw AppError::coded(app_error_code::kIo, "Screenshot is unavailable");

  // The extension keeps its dot, which substr(1) drops below. A file named just ".png" has no
  // extension by the library's rules, while "shot." yields "." and is refused as unsupported.
  const std::string extension = canonical.filename().extension().string();
  if (extension.empty() || !is_valid_utf8(extension)) {
    throw AppError::coded(app_error_code::kInternal, "Screenshot has no supported format");
  }
  const std::optional<std::string_view> type = media_type(std::string_view(extension).substr(1));
  if (!type) throw AppError::coded(app_error_code::kInternal, "Screenshot format is unsupported");

  const fs::file_status status = fs::status(canonical, ec);
  if (ec) throw AppError::coded(app_error_code::kIo, "Screenshot is unavailable");
  // The order matters: file_size sets ec, which is tested last. A failed size query is therefore
  // reported with the same message as a file that is too large.
  if (!fs::is_regular_file(status) || fs::file_size(canonical, ec) > limit || ec) {
    throw AppError::coded(app_error_code::kInternal, std::string(kTooLarge));
  }

  const std::string bytes = read_preview(canonical, limit);
  return "data:" + std::string(*type) + ";base64," + base64_encode(bytes);
}

}  // namespace orvex::instance
