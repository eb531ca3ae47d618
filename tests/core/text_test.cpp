#include "core/text.h"

#include <gtest/gtest.h>

namespace orvex {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(Text, LossyDecodingReplacesEachMaximalSubpart) {
  struct Case {
    std::string bytes;
    std::string expected;
  };
  const Case cases[] = {
      // The Unicode Standard's own example of maximal subparts.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + R + R + R + "b" + R + "c" + R + R + "d"},
      {"\xC0\xAF", R + R},                      // overlong lead bytes are never valid
      {"\xE0\x80\xAF", R + R + R},              // overlong three-byte form
      {"\xED\xA0\x80", R + R + R},              // a surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},      // above U+10FFFF
      {"\xF5\x80", R + R},
      {"x\xE2\x82", "x" + R},                   // truncated at the end
      {"\xF0\x9F\x98" "A", R + "A"},            // truncated before another character
      {"\xF0\x9F\x98\x80 \xC3\xA9", "\xF0\x9F\x98\x80 \xC3\xA9"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_lossy(c.bytes), c.expected);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.expected);
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.bytes)));
  }
}

TEST(Text, EncodesEveryLengthAndRefusesNonScalars) {
  std::string out;
  for (char32_t c : {U'A', U'\u00E9', U'\u20AC', U'\U0001F600', char32_t{0xD800}, char32_t{0x110000}}) {
    append_utf8(out, c);
  }
  EXPECT_EQ(out, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80" + R + R);
  const Utf8Unit unit = decode_utf8("\xF0\x9F\x98\x80", 0);
  EXPECT_EQ(unit.scalar, U'\U0001F600');
  EXPECT_EQ(unit.length, 4u);
  EXPECT_TRUE(unit.valid);
}

TEST(Text, TrimsTheWholeWhiteSpaceProperty) {
  // U+3000, U+00A0, U+2003, U+0085, U+2029, U+202F, U+1680 and ASCII controls are White_Space.
  EXPECT_EQ(trim("\xE3\x80\x80\xC2\xA0 \t\xE2\x80\x83x y\xC2\x85\xE2\x80\xA9\xE2\x80\xAF\xE1\x9A\x80\r\n\v\f"), "x y");
  // U+200B, U+FEFF and U+180E are not White_Space.
  EXPECT_EQ(trim("\xE2\x80\x8Bx\xEF\xBB\xBF"), "\xE2\x80\x8Bx\xEF\xBB\xBF");
  EXPECT_EQ(trim("\xE1\xA0\x8E"), "\xE1\xA0\x8E");
  EXPECT_EQ(trim_start("  a  "), "a  ");
  EXPECT_EQ(trim_end("  a  "), "  a");
  EXPECT_EQ(trim("\xC2\xA0"), "");
  // Ill-formed bytes are not white space and are kept; a lone continuation byte stops the trim.
  EXPECT_EQ(trim(" \x80 "), "\x80");
  EXPECT_EQ(trim(" \xE3\x80"), "\xE3\x80");

  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank("\xE2\x80\x8A\n"));
  EXPECT_FALSE(is_blank(" \xE2\x80\x8B "));
}

TEST(Text, SplitsWordsOnWhiteSpace) {
  const auto words = split_white_space("\xE3\x80\x80one two\xE2\x80\x83\xE2\x80\x83three\t");
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[0], "one");
  EXPECT_EQ(words[1], "two");
  EXPECT_EQ(words[2], "three");
  EXPECT_TRUE(split_white_space(" \n ").empty());
}

TEST(Text, CountsAndCutsByScalarsNeverInsideACharacter) {
  const std::string text = "h\xC3\xA9llo\xF0\x9F\x98\x80!";  // héllo😀!
  EXPECT_EQ(scalar_count(text), 7u);
  EXPECT_EQ(take_scalars(text, 5), "h\xC3\xA9llo");
  EXPECT_EQ(take_scalars(text, 6), "h\xC3\xA9llo\xF0\x9F\x98\x80");
  EXPECT_EQ(take_scalars(text, 100), text);
  EXPECT_EQ(take_scalars(text, 0), "");
  EXPECT_EQ(scalar_count("a\xE2\x82"), 2u);  // the truncated sequence is one unit

  EXPECT_EQ(take_bytes(text, 2), "h");
  EXPECT_EQ(take_bytes(text, 3), "h\xC3\xA9");
  EXPECT_EQ(take_bytes(text, 8), "h\xC3\xA9llo");
  EXPECT_EQ(take_bytes(text, 10), "h\xC3\xA9llo\xF0\x9F\x98\x80");
  EXPECT_EQ(take_bytes(text, 1000), text);
}

TEST(Text, AsciiCaseOnlyTouchesAsciiLetters) {
  EXPECT_EQ(ascii_lower("HeLLo \xC3\x80Z-9"), "hello \xC3\x80z-9");
  EXPECT_EQ(ascii_upper("abc\xC3\xA9"), "ABC\xC3\xA9");
  EXPECT_TRUE(equals_ignore_ascii_case("Content-Type", "content-TYPE"));
  EXPECT_FALSE(equals_ignore_ascii_case("\xC3\x80", "\xC3\xA0"));
  EXPECT_FALSE(equals_ignore_ascii_case("ab", "abc"));
}

TEST(Text, FullUpperCaseMayGiveSeveralCharacters) {
  EXPECT_EQ(unicode_upper_full(U'a'), "A");
  EXPECT_EQ(unicode_upper_full(U'\u00e9'), "\u00c9");
  EXPECT_EQ(unicode_upper_full(U'\u00df'), "SS");
  EXPECT_EQ(unicode_upper_full(U'\ufb03'), "FFI");            // the ffi ligature
  EXPECT_EQ(unicode_upper_full(U'\u0390'), "\u0399\u0308\u0301");  // three characters
  EXPECT_EQ(unicode_upper_full(U'7'), "7");
}

TEST(Text, DisplayWidth) {
  struct Case {
    std::string text;
    std::size_t width;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"\xE4\xB8\xAD\xE6\x96\x87", 4},  // two CJK ideographs
      {"e\xCC\x81", 1},                  // e + combining acute
      {"\xF0\x9F\x98\x80", 2},           // emoji
      {"\xEF\xBC\xA1", 2},               // full-width A
      {"a\tb", 2},                       // controls take no column
      {"\xFF", 1},                       // shown as U+FFFD
  };
  for (const Case& c : cases) EXPECT_EQ(display_width(c.text), c.width) << c.text;
}

}  // namespace
}  // namespace orvex
