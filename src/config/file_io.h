// File writing shared by the settings writers: parent folders, and whole-file replacement through
// the kit's atomic writer with the permissions the settings files need.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "core/error.h"

namespace orvex::config {

/// An I/O error as an orvex::Error: "{message} (os error {n})".
Error io_error(const std::error_code& ec);

/// Creates `path`'s parent folder and its missing ancestors, when it has a parent.
void create_parent_folders(const std::filesystem::path& path);

/// Replaces the file at `path` with `bytes` atomically (never truncated in place). A symbolic
/// link at `path` is written through to its target, so the user's link stays. With `mode` the
/// file ends with exactly those bits (it is created with them, and the umask cannot widen
/// them); without, an existing file keeps its bits and a new one gets 0666 less the umask.
void replace_file(const std::filesystem::path& path, std::string_view bytes,
                  std::optional<unsigned> mode = std::nullopt);

}  // namespace orvex::config
