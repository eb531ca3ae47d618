/*
 * Measures the room on the file system under a path, tells from the values an error carries
 * whether a write failed for lack of room, and words the explanation of a full disk.
 * full_disk_words joins the parts: disk_room gives the figures, largest_files the biggest files
 * and room_text the readable sizes. No state is kept between calls, and a measurement that fails
 * only shortens the sentence.
 */
#include "storage/disk_room.h"

#include <sqlite3.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/files.h"
#include "core/text.h"
#include "storage/sqlite.h"

namespace orvex::storage {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMargin = 64ull << 20;
constexpr std::size_t kMostEntries = 200000;

bool is_room_errno(int code) { return code == ENOSPC || code == EDQUOT; }

}  // namespace

std::optional<DiskRoom> disk_room(const fs::path& path) {
  struct statvfs info {};
  // A file system that reports no size (ramfs, tmpfs mounted size=0) has no room to tell.
  if (::statvfs(path.c_str(), &info) != 0 || info.f_blocks == 0) return std::nullopt;
  // Block counts are in units of f_frsize, with f_bsize standing in when that is zero. Both
  // factors are widened to 64 bits before they are multiplied.
  const auto unit = static_cast<std::uint64_t>(info.f_frsize ? info.f_frsize : info.f_bsize);
  return DiskRoom{static_cast<std::uint64_t>(info.f_bavail) * unit, static_cast<std::uint64_t>(info.f_blocks) * unit};
}

// The two limits meet at 1 GiB: a 512 MiB disk gives 32 MiB, a 100 GiB disk the full 64 MiB.
std::uint64_t room_margin(const DiskRoom& room) { return std::min(kMargin, room.total / 16); }

bool lacks_room(const Error& failure) {
  for (const Error::Link& link : failure.links()) {
    // The pointer form of any_cast gives null for a link of another type, so such links are passed
    // over without an exception.
    if (const auto* sqlite = std::any_cast<SqliteError>(&link.value)) {
      // SQLITE_IOERR_SHMSIZE: the shared memory a read or a write needs could not be grown.
      if (sqlite->code == SQLITE_FULL || sqlite->extended_code == SQLITE_IOERR_SHMSIZE ||
          is_room_errno(sqlite->system_errno)) {
        return true;
      }
    }
    if (const auto* os = std::any_cast<OsErrno>(&link.value); os && is_room_errno(os->code)) return true;
  }
  return false;
}

std::vector<RoomTaker> largest_files(const fs::path& root, std::size_t count) {
  std::vector<RoomTaker> largest;
  std::error_code code;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, code);
  std::size_t seen = 0;
  // An error while opening or advancing ends the walk, and the files gathered so far are still
  // returned. Directories and skipped entries count towards the limit too.
  for (; !code && it != fs::recursive_directory_iterator() && seen < kMostEntries; it.increment(code), ++seen) {
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    // st_blocks counts 512-byte units whatever the file system's block size, so a sparse file with
    // 8 blocks counts as 4096 bytes however long it is.
    const auto bytes = static_cast<std::uint64_t>(info.st_blocks) * 512;
    if (largest.size() == count && bytes <= largest.back().bytes) continue;
    RoomTaker taker{it->path().lexically_relative(root), bytes};
    // Keeps the list sorted, largest first: with a count of 3 and sizes 90, 50 and 20, a file of
    // 60 goes in after 90 and 20 drops off.
    largest.insert(std::upper_bound(largest.begin(), largest.end(), taker,
                                    [](const RoomTaker& a, const RoomTaker& b) { return a.bytes > b.bytes; }),
                   std::move(taker));
    if (largest.size() > count) largest.pop_back();
  }
  return largest;
}

std::string full_disk_words(const fs::path& root, bool largest) {
  const std::optional<DiskRoom> room = disk_room(root);
  std::string words = fmt::format("the disk holding {} is {}", utf8_lossy(root.string()),
                                  room && room->free > 0 ? "nearly full" : "full");
  std::vector<std::string> details;
  if (room) details.push_back(fmt::format("{} of {} free", room_text(room->free), room_text(room->total)));
  std::vector<std::string> takers;
  for (const RoomTaker& taker : largest ? largest_files(root) : std::vector<RoomTaker>{}) {
    takers.push_back(fmt::format("{} ({})", utf8_lossy(taker.path.string()), room_text(taker.bytes)));
  }
  if (!takers.empty()) details.push_back(fmt::format("the most room under it is taken by {}", fmt::join(takers, ", ")));
  if (!details.empty()) words += fmt::format(" ({})", fmt::join(details, "; "));
  return words;
}

std::string room_text(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  // 251,658,240 bytes become 245,760 KiB, then 240 MiB, and print as "240.0 MiB". The bound on the
  // unit keeps larger values in TiB.
  while (value >= 1024 && unit + 1 < std::size(units)) {
    value /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, units[unit]);
}

}  // namespace orvex::storage
