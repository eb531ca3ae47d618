// Base64 in the four forms the application meets: the standard alphabet and the URL-safe one,
// each with or without "=" padding. The decoder is strict: it refuses characters outside the
// chosen alphabet (white space included), padding that is missing, misplaced or not expected,
// impossible lengths and non-zero unused bits in the last character, so every accepted text is
// the one canonical encoding of its bytes.
#pragma once

#include <string>
#include <string_view>

namespace orvex {

enum class Base64 {
  Standard,       ///< "+" and "/", padded with "="
  StandardNoPad,  ///< "+" and "/", no padding
  UrlSafe,        ///< "-" and "_", padded with "="
  UrlSafeNoPad,   ///< "-" and "_", no padding
};

/// `bytes` encoded in the given form.
std::string base64_encode(std::string_view bytes, Base64 form = Base64::Standard);

/// Decodes `text` written in the given form. Throws Error "invalid base64: ..." naming the fault.
std::string base64_decode(std::string_view text, Base64 form = Base64::Standard);

}  // namespace orvex
