// Keeping a state file that could not be read before a write replaces it. A reader that cannot
// take a file the application keeps (a typo, a broken record, bytes that are not UTF-8, a file
// larger than its bound) falls back to defaults or to the records it could read, and the next
// save would write over what the file held. keep_aside puts the old bytes beside the file first,
// under a name that depends only on the file as it stands, so that the same damaged file seen at
// every start is kept once and reported once.
//
// Thread safety: two callers keeping the same file at once both write the same copy whole.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace orvex {

/// Keeps a copy of the file at `file`, which its reader could not take, beside it. With the
/// bytes the reader got (`bytes`), they are written to "{name}.damaged-{first 12 hex digits of
/// their SHA-256}". Without (the reader could not get them), the file itself is copied, opened as
/// open_outside_file opens a file (never waiting; only a regular file; no bound), to
/// "{name}.unreadable-{size}-{mtime in whole seconds}". The copy is owner-only (a state file may
/// hold secrets) and appears under its name only once complete. `file` itself is never changed.
///
/// Returns the copy's path when this call made it; nothing when something of that name exists
/// already (the same file was kept before). Throws Error "keep {file} aside: {reason}" when
/// nothing can be copied (no regular file stands there, it cannot be opened) or the copy fails.
std::optional<std::filesystem::path> keep_aside(const std::filesystem::path& file,
                                                std::optional<std::string_view> bytes);

}  // namespace orvex
