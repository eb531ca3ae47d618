/*
 * Copies a file that could not be used to a new name beside it and leaves the original in place.
 * Given the bytes, it writes those under a name taken from their hash; without them it opens the
 * file and streams its content. Either way, a name already taken means no new copy and an empty
 * result.
 */
#include "core/kept_aside.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "core/digest.h"
#include "core/error.h"
#include "core/files.h"
#include "core/text.h"

namespace orvex {

namespace fs = std::filesystem;

namespace {

// The link itself is examined, so a dangling symlink counts as taken. A failed status check counts
// as free, and the write then goes ahead.
bool something_at(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

}  // namespace

std::optional<fs::path> keep_aside(const fs::path& file, std::optional<std::string_view> bytes) {
  const auto failed = [&](const Error& cause) {
    return Error(fmt::format("keep {} aside", utf8_lossy(file.string()))).caused_by(cause);
  };
  fs::path aside = file;
  if (bytes) {
    aside += ".damaged-" + sha256_hex(*bytes).substr(0, 12);
    if (something_at(aside)) return std::nullopt;
    try {
      write_file_atomic(aside, *bytes, kSecretFileMode);
    } catch (const Error& e) {
      throw failed(e);
    }
    return aside;
  }
  OpenedFile opened;
  struct stat info {};
  try {
    opened = open_outside_file(file, std::numeric_limits<std::uint64_t>::max());
    // Asks the open descriptor, not the path, so size and time belong to the file being copied
    // even if the path is replaced meanwhile.
    if (::fstat(opened.fd.get(), &info) != 0) throw os_error(errno);
  } catch (const Error& e) {
    throw failed(e);
  }
  // Named by what was opened, so that a file that stays unreadable is copied once.
  aside += fmt::format(".unreadable-{}-{}", info.st_size, info.st_mtim.tv_sec);
  if (something_at(aside)) return std::nullopt;
  try {
    write_file_atomic_streamed(
        aside,
        [&](const FileSink& sink) {
          char buffer[64 * 1024];
          for (;;) {
            const ssize_t n = ::read(opened.fd.get(), buffer, sizeof buffer);
            // A read interrupted by a signal is retried.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw os_error(errno).context("read " + utf8_lossy(file.string()));
            if (n == 0) return;
            sink(std::string_view(buffer, static_cast<std::size_t>(n)));
          }
        },
        kSecretFileMode);
  } catch (const Error& e) {
    throw failed(e);
  }
  return aside;
}

}  // namespace orvex
