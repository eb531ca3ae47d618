/*
 * Pins down the text helpers used by charts: splitting source into numbered lines, escaping for
 * XML and strict number parsing. The parsers report refused text as an empty optional, so the
 * cases compare with either a value or std::nullopt.
 */
#include "diagram/charts/chart_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace orvex::diagram::chart_text {
namespace {

TEST(ChartText, LinesAreNumberedTrimmedAndKeepBlanks) {
  // The blank second line keeps its entry, which is why the comment after it is still number 3.
  // The carriage returns go with the trimmed spaces, and the last line needs no newline.
  std::vector<SourceLine> lines = numbered_lines("  a \r\n\n\t%% c\r\n b");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].text, "a");
  EXPECT_EQ(lines[1].text, "");
  EXPECT_EQ(lines[2].number, 3u);
  EXPECT_TRUE(is_comment(lines[2].text));
  EXPECT_EQ(lines[3].text, "b");
  EXPECT_FALSE(is_comment("%"));
  EXPECT_TRUE(is_comment("%%"));
}

TEST(ChartText, EscapesDifferOnlyInTheApostrophe) {
  EXPECT_EQ(escape_xml("a&<b>\"'"), "a&amp;&lt;b&gt;&quot;&apos;");
  // An ampersand is escaped even when it already begins an entity, so escaping a text twice
  // changes it again.
  EXPECT_EQ(escape_xml("&amp;'", Apostrophe::Kept), "&amp;amp;'");
}

TEST(ChartText, IntegersAreStrict) {
  EXPECT_EQ(parse_i32("+12"), 12);
  EXPECT_EQ(parse_i32("-2147483648"), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(parse_i32("2147483647"), std::numeric_limits<std::int32_t>::max());
  for (const char* bad : {"", "+", "-", "2147483648", "-2147483649", "1 ", " 1", "0x10", "1e3",
                          "99999999999999999999"}) {
    EXPECT_EQ(parse_i32(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(parse_u64("+18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
  for (const char* bad : {"18446744073709551616", "-5", "x", "+", "-"}) {
    EXPECT_EQ(parse_u64(bad), std::nullopt) << bad;
  }
}

TEST(ChartText, DecimalsAcceptThePlainSyntaxOnly) {
  struct Case {
    const char* text;
    double value;
  } good[] = {{"5", 5},  {"+5", 5},    {"-2.5", -2.5},   {".5", 0.5},
              {"5.", 5}, {"1e2", 100}, {"1.5E-1", 0.15}, {"007", 7}};
  for (const Case& c : good) EXPECT_EQ(parse_decimal(c.text), c.value) << c.text;
  EXPECT_EQ(parse_decimal("inf"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(parse_decimal("-Infinity"), -std::numeric_limits<double>::infinity());
  // NaN compares unequal to itself, so equality cannot test it.
  EXPECT_TRUE(std::isnan(*parse_decimal("NaN")));
  // Numbers beyond the range of double are refused, not rounded: 1e999 does not become infinity,
  // nor 1e-400 zero.
  for (const char* bad : {"", ".", "e5", "1e", "1e+", "0x10", "0x1p3", "nan(1)", "nan()", "1,5",
                          "1_000", " 1", "1 ", "--1", "+-1", "1e999", "1e-400", "infinit"}) {
    EXPECT_EQ(parse_decimal(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace orvex::diagram::chart_text
