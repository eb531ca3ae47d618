// Turns the path of a screenshot into a data URL the page can show as an image. The media type
// comes from the file name's extension alone (png, jpg, jpeg, webp, gif); the content is never
// inspected. The file is read with a hard cap, so a file that grows while it is read, or a path
// swapped for something that is not a regular file, cannot make the preview read without bound.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace orvex::instance {

/// 20 MiB; a file of exactly this size is accepted.
inline constexpr std::size_t kImagePreviewLimit = 20971520;

/// "data:{media type};base64,{standard Base64 of the bytes}". Throws orvex::AppError, checked in
/// this order: io "Screenshot is unavailable" (the path does not resolve), internal "Screenshot
/// has no supported format" (no extension), internal "Screenshot format is unsupported", io
/// "Screenshot is unavailable" (no metadata), internal "Screenshot must be a file smaller than
/// 20 MB" (not a regular file, or larger than `limit`, also when it grew past the limit while
/// being read), io "Screenshot could not be read".
std::string image_preview_data_url(const std::filesystem::path& path, std::size_t limit = kImagePreviewLimit);

/// The bytes of `fd` from its position to its end, never holding more than `limit` of them.
/// Returns nothing when there are more than `limit` (found by one byte read past the limit).
/// Throws orvex::Error on a read error. Does not close `fd`.
std::optional<std::string> read_capped(int fd, std::size_t limit);

}  // namespace orvex::instance
