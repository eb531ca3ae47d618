// The room left on the disk that holds the application's data, and the words that name a full
// one: which disk, how much is left, and which files under the data root take the most of it, so
// that the user who must make room knows where it went. A failure is told to come from a full
// disk by what it carries (SQLite's "database or disk is full", or the system's ENOSPC or EDQUOT
// behind a write), never by its words. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace orvex::storage {

/// What the file system holding a path has: bytes an unprivileged writer may still use, and its
/// size.
struct DiskRoom {
  std::uint64_t free = 0;
  std::uint64_t total = 0;
};

/// The room of the file system holding `path` (statvfs); nothing when it cannot be asked, or it
/// reports no size (ramfs, tmpfs mounted size=0: no room is checked there).
std::optional<DiskRoom> disk_room(const std::filesystem::path& path);

/// The room a writer of the data root leaves free for everything else the application stores:
/// 64 MiB, or a sixteenth of a smaller disk.
std::uint64_t room_margin(const DiskRoom& room);

/// Whether the failure, anywhere in its chain, is a write refused for lack of room.
bool lacks_room(const Error& failure);

/// A file under the data root and the room it takes on the disk (its allocated blocks).
struct RoomTaker {
  std::filesystem::path path;  ///< relative to the root
  std::uint64_t bytes = 0;
};

/// The `count` files under `root` that take the most room, largest first; links are not followed
/// and at most 200,000 entries are looked at.
std::vector<RoomTaker> largest_files(const std::filesystem::path& root, std::size_t count = 3);

/// "the disk holding {root} is full ({free} of {total} free; the most room under it is taken by
/// {file} ({size}), ...)" ("is nearly full" while some room is left): for a disk found without
/// room (a write refused for it, or less left than the margin).
/// Without `largest`, the files are not looked for (a failure's cause, told at once).
std::string full_disk_words(const std::filesystem::path& root, bool largest = true);

/// A byte count for people: "512 B", "3.4 KiB", "240.0 MiB", "1.2 GiB".
std::string room_text(std::uint64_t bytes);

}  // namespace orvex::storage
