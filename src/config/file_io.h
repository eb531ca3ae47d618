// File access shared by the settings writers: whole-file reads that tell a missing file apart
// from an unreadable one, and whole-file replacement through the kit's atomic writer.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/error.h"

namespace orvex::config {

/// An I/O error as an orvex::Error: "{message} (os error {n})".
Error io_error(const std::error_code& ec);

/// The file's bytes, or nothing when it does not exist. Throws io_error otherwise (a folder
/// included).
std::optional<std::string> read_existing(const std::filesystem::path& path);

/// Creates `path`'s parent folder and its missing ancestors, when it has a parent.
void create_parent_folders(const std::filesystem::path& path);

/// Replaces the file at `path` (or, when `path` is a symbolic link, at the link's target) with
/// `bytes`, atomically, the new file carrying `mode` from the start.
void replace_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode);

/// The permission bits of the existing file at `path`, or nothing when there is none.
std::optional<unsigned> existing_mode(const std::filesystem::path& path);

/// 0666 less the process's file-creation mask: the mode a plain new file gets.
unsigned default_file_mode();

}  // namespace orvex::config
