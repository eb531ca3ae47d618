/*
 * Makes UUID text through libuuid and random bytes through OpenSSL, and checks the form of UUIDs
 * and visual ids. The unhyphenated and hex forms are derived from the hyphenated and raw ones.
 */
#include "core/ids.h"

#include <algorithm>
#include <climits>

#include <openssl/rand.h>
#include <uuid/uuid.h>

#include "core/digest.h"
#include "core/error.h"

namespace orvex {

std::string uuid_v4() {
  uuid_t id;
  uuid_generate_random(id);
  // Room for 36 characters plus the NUL that uuid_unparse_lower writes.
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

std::string uuid_v4_simple() {
  std::string text = uuid_v4();
  std::erase(text, '-');
  return text;
}

bool is_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Groups of 8, 4, 4, 4 and 12 digits: the second hyphen falls at 8 + 1 + 4 = 13.
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (hyphen_place ? c != '-' : !hex) return false;
  }
  return true;
}

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  for (std::size_t done = 0; done < count;) {
    // RAND_bytes takes an int length, so larger counts are filled in pieces; a count of 0 never
    // enters the loop.
    const std::size_t chunk = std::min<std::size_t>(count - done, INT_MAX);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), static_cast<int>(chunk)) != 1) {
      throw Error("the secure random generator failed");
    }
    done += chunk;
  }
  return out;
}

std::string random_hex(std::size_t byte_count) { return hex_encode(random_bytes(byte_count)); }

bool is_visual_id_char(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

bool is_valid_visual_id(std::string_view id) {
  bool ok = !id.empty() && id.size() <= kMaxVisualIdBytes;
  // Bytes of a non-ASCII character become 128 to 255 here, which the character test refuses.
  for (char c : id) ok = ok && is_visual_id_char(static_cast<unsigned char>(c));
  return ok;
}

}  // namespace orvex
