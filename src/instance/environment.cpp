#include "instance/environment.h"

#include <cstdint>
#include <cstdlib>

namespace orvex::instance {

namespace {

// Decodes one UTF-8 scalar at `text[pos]`; returns its byte length, or 0 when malformed.
size_t decode_utf8(std::string_view text, size_t pos, char32_t& out) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byte(pos);
  size_t length;
  char32_t min;
  if (lead < 0x80) {
    out = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, min = 0x80, out = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, min = 0x800, out = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, min = 0x10000, out = lead & 0x07;
  } else {
    return 0;
  }
  if (pos + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) return 0;
    out = (out << 6) | (byte(pos + i) & 0x3F);
  }
  if (out < min || out > 0x10FFFF || (out >= 0xD800 && out <= 0xDFFF)) return 0;
  return length;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

std::optional<std::string> env_raw(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> env_text(const char* name) {
  std::optional<std::string> value = env_raw(name);
  if (value && !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

bool is_valid_utf8(std::string_view bytes) {
  char32_t c;
  for (size_t pos = 0; pos < bytes.size();) {
    const size_t length = decode_utf8(bytes, pos, c);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

std::string_view trim_white_space(std::string_view text) {
  char32_t c;
  size_t begin = 0;
  while (begin < text.size()) {
    const size_t length = decode_utf8(text, begin, c);
    if (length == 0 || !is_white_space(c)) break;
    begin += length;
  }
  // Walk forward over the rest, remembering where the last non-space scalar ended.
  size_t end = begin;
  for (size_t pos = begin; pos < text.size();) {
    size_t length = decode_utf8(text, pos, c);
    if (length == 0) {
      length = 1;
      c = 0xFFFD;
    }
    pos += length;
    if (!is_white_space(c)) end = pos;
  }
  return text.substr(begin, end - begin);
}

}  // namespace orvex::instance
