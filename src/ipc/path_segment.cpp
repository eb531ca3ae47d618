/*
 * Turns one percent-encoded path segment back into bytes in a single left-to-right pass; decoded
 * bytes are not decoded again, so "%2541" gives "%41".
 */
#include "ipc/path_segment.h"

namespace orvex::ipc {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string decode_path_segment(std::string_view segment) {
  std::string decoded;
  decoded.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size(); ++i) {
    // Both digits must lie inside the segment: in "a%4" index 1 fails 3 < 3 and the "%" is copied.
    if (segment[i] == '%' && i + 2 < segment.size()) {
      int high = hex_value(segment[i + 1]);
      int low = hex_value(segment[i + 2]);
      if (high >= 0 && low >= 0) {
        decoded.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    decoded.push_back(segment[i]);
  }
  return decoded;
}

}  // namespace orvex::ipc
