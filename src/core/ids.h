// Random identifiers and secrets: UUID version 4 in its two written forms and bytes from the
// operating system's cryptographic generator. Thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvex {

/// A new random UUID version 4, hyphenated and lower case (36 characters).
/// The longest visual id, in bytes.
inline constexpr std::size_t kMaxVisualIdBytes = 128;
/// Whether `c` may stand in a visual id: an ASCII letter or digit, "-", "." or "_".
bool is_visual_id_char(char32_t c);
/// The visual id rule: 1 to 128 bytes of those characters. Such an id is safe as a file name
/// stem and as a path segment.
bool is_valid_visual_id(std::string_view id);

std::string uuid_v4();
/// A new random UUID version 4 as 32 lower-case hex digits, without hyphens.
std::string uuid_v4_simple();
/// True when `text` is a hyphenated UUID (any version, hex digits of either case).
bool is_uuid(std::string_view text);

/// `count` bytes from a cryptographically secure generator. Throws Error when it fails.
std::string random_bytes(std::size_t count);
/// `byte_count` secure random bytes as lower-case hex (twice as many characters).
std::string random_hex(std::size_t byte_count);

}  // namespace orvex
