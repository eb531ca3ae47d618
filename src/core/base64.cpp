/*
 * Encodes bytes as base64 text and decodes them back, both directions taking alphabet and padding
 * from the same form value. Encoding splits three bytes into four 6-bit symbols. Decoding has
 * data_symbols check length and padding first, then looks up each symbol in a compile-time table
 * and shifts its bits into an accumulator that releases bytes. Bad input leaves through fail as an
 * Error, so no partial result is returned.
 */
#include "core/base64.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "core/error.h"

namespace orvex {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Symbol values stop at 63, so this marker cannot collide with one; zero would, being the value of
// 'A'.
constexpr std::uint8_t kNotInAlphabet = 0xFF;

bool url_safe(Base64 form) { return form == Base64::UrlSafe || form == Base64::UrlSafeNoPad; }
bool padded(Base64 form) { return form == Base64::Standard || form == Base64::UrlSafe; }

using DecodeTable = std::array<std::uint8_t, 256>;

constexpr DecodeTable make_table(std::string_view alphabet) {
  DecodeTable table{};
  for (auto& entry : table) entry = kNotInAlphabet;
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<std::uint8_t>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr DecodeTable kStandardTable = make_table(kStandard);
constexpr DecodeTable kUrlSafeTable = make_table(kUrlSafe);

[[noreturn]] void fail(const std::string& reason) { throw Error("invalid base64: " + reason); }

// Strips and checks the padding; returns the symbols that carry data.
std::string_view data_symbols(std::string_view text, Base64 form) {
  if (padded(form)) {
    if (text.size() % 4 != 0) fail(fmt::format("length {} is not a multiple of 4", text.size()));
    // At most two signs are stripped, so "A===" keeps one and is reported as misplaced.
    std::size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    text.remove_suffix(pad);
  }
  if (const std::size_t at = text.find('='); at != std::string_view::npos) {
    fail(padded(form) ? fmt::format("misplaced padding at offset {}", at)
                      : fmt::format("unexpected padding at offset {}", at));
  }
  // A single leftover symbol carries 6 bits, less than a byte. Padded forms leave a remainder of
  // 0, 2 or 3 here.
  if (text.size() % 4 == 1) fail(fmt::format("length {} cannot hold whole bytes", text.size()));
  return text;
}

}  // namespace

std::string base64_encode(std::string_view bytes, Base64 form) {
  const std::string_view alphabet = url_safe(form) ? kUrlSafe : kStandard;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts keep bytes above 0x7F from sign-extending. "Man" gives 0x4D616E, split into 19,
    // 22, 5 and 46: "TWFu".
    const std::uint32_t n = static_cast<std::uint8_t>(bytes[i]) << 16 |
                            static_cast<std::uint8_t>(bytes[i + 1]) << 8 | static_cast<std::uint8_t>(bytes[i + 2]);
    out += alphabet[n >> 18];
    out += alphabet[(n >> 12) & 0x3F];
    out += alphabet[(n >> 6) & 0x3F];
    out += alphabet[n & 0x3F];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  // Missing bytes count as zero bits: "M" gives 19 and 16, hence "TQ", plus "==" when padded.
  std::uint32_t n = static_cast<std::uint8_t>(bytes[i]) << 16;
  if (rest == 2) n |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
  out += alphabet[n >> 18];
  out += alphabet[(n >> 12) & 0x3F];
  if (rest == 2) out += alphabet[(n >> 6) & 0x3F];
  if (padded(form)) out.append(rest == 1 ? "==" : "=");
  return out;
}

std::string base64_decode(std::string_view text, Base64 form) {
  const DecodeTable& table = url_safe(form) ? kUrlSafeTable : kStandardTable;
  const std::string_view symbols = data_symbols(text, form);
  std::string out;
  out.reserve(symbols.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    const std::uint8_t value = table[static_cast<std::uint8_t>(symbols[i])];
    if (value == kNotInAlphabet) {
      fail(fmt::format("byte 0x{:02x} at offset {} is not in the alphabet", static_cast<std::uint8_t>(symbols[i]), i));
    }
    bits = (bits << 6) | value;
    bit_count += 6;
    // Bits that shift out of the top were already written. "TQ" makes 0x4D0: 0x4D is written and
    // four zero bits remain, while "TR" leaves a 1 there and is refused below.
    if (bit_count >= 8) {
      bit_count -= 8;
      out += static_cast<char>((bits >> bit_count) & 0xFF);
    }
  }
  // The bits left over after the last whole byte must be zero, else two texts would decode alike.
  if ((bits & ((1u << bit_count) - 1)) != 0) fail("the last symbol has non-zero unused bits");
  return out;
}

}  // namespace orvex
