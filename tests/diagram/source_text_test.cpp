#include "diagram/source_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "diagram/number_format.h"
#include "diagram/svg_text.h"
#include "test_util.h"

namespace orvex::diagram {
namespace {

TEST(SourceText, LinesAreNumberedTrimmedAndKeepBlanks) {
  std::vector<SourceLine> lines = source_lines("  a \r\n\n\t%% c\r\n b");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].text, "a");
  EXPECT_EQ(lines[1].text, "");
  EXPECT_EQ(lines[2].number, 3u);
  EXPECT_TRUE(is_comment(lines[2].text));
  EXPECT_EQ(lines[3].text, "b");
  EXPECT_FALSE(is_comment("%"));
  EXPECT_TRUE(is_comment("%%"));
}

TEST(SourceText, EscapesDifferOnlyInTheApostrophe) {
  EXPECT_EQ(escape_xml("a&<b>\"'", Apostrophe::Named), "a&amp;&lt;b&gt;&quot;&apos;");
  EXPECT_EQ(escape_xml("&amp;'", Apostrophe::Kept), "&amp;amp;'");
}

TEST(SourceText, IntegersAreStrict) {
  EXPECT_EQ(parse_int32("+12"), 12);
  EXPECT_EQ(parse_int32("-2147483648"), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(parse_int32("2147483647"), std::numeric_limits<std::int32_t>::max());
  for (const char* bad : {"", "+", "-", "2147483648", "-2147483649", "1 ", " 1", "0x10", "1e3",
                          "99999999999999999999"}) {
    EXPECT_EQ(parse_int32(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(parse_uint64("+18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
  for (const char* bad : {"18446744073709551616", "-5", "x", "+", "-"}) {
    EXPECT_EQ(parse_uint64(bad), std::nullopt) << bad;
  }
}

TEST(SourceText, RefusedDecimalsAcceptThePlainSyntaxOnly) {
  struct Case {
    const char* text;
    double value;
  } good[] = {{"5", 5},  {"+5", 5},    {"-2.5", -2.5},   {".5", 0.5},
              {"5.", 5}, {"1e2", 100}, {"1.5E-1", 0.15}, {"007", 7}};
  auto parse = [](std::string_view text) { return parse_decimal(text, OutOfRange::Refused); };
  for (const Case& c : good) EXPECT_EQ(parse(c.text), c.value) << c.text;
  EXPECT_EQ(parse("inf"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(parse("-Infinity"), -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(*parse("NaN")));
  for (const char* bad : {"", ".", "e5", "1e", "1e+", "0x10", "0x1p3", "nan(1)", "nan()", "1,5",
                          "1_000", " 1", "1 ", "--1", "+-1", "1e999", "1e-400", "infinit"}) {
    EXPECT_EQ(parse(bad), std::nullopt) << bad;
  }
}

TEST(SourceText, SaturatedDecimalNumbers) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    double value;
  } accepted[] = {
      {"0", 0},          {"-2.5", -2.5},   {"+7", 7},          {".5", 0.5},
      {"5.", 5},         {"1e3", 1000},    {"1E-2", 0.01},     {"-1.5e+2", -150},
      {"inf", inf},      {"-Infinity", -inf}, {"INF", inf},    {"1e400", inf},
      {"-1e400", -inf},  {"1e-400", 0},    {"0.0000e99999999999", 0},
      {"123456789012345678901234567890", 1.2345678901234568e29},
  };
  for (const Case& c : accepted) {
    std::optional<double> value = parse_decimal(c.text, OutOfRange::Saturated);
    ASSERT_TRUE(value) << c.text;
    EXPECT_EQ(*value, c.value) << c.text;
  }
  for (const char* nan_text : {"nan", "NaN", "-nan", "+NAN"}) {
    std::optional<double> value = parse_decimal(nan_text, OutOfRange::Saturated);
    ASSERT_TRUE(value) << nan_text;
    EXPECT_TRUE(std::isnan(*value)) << nan_text;
  }
  for (const char* rejected :
       {"", "+", "-", ".", "e5", "1e", "1e+", "0x1p3", "0x10", "nan(1)", "nan()", "infin",
        " 1", "1 ", "1,5", "1.2.3", "--1", "+-1", "1_000", "١"}) {
    EXPECT_FALSE(parse_decimal(rejected, OutOfRange::Saturated)) << rejected;
  }
}

TEST(SourceText, Integers) {
  EXPECT_EQ(parse_int32("2147483647"), 2147483647);
  EXPECT_EQ(parse_int32("-2147483648"), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(parse_int32("+5"), 5);
  EXPECT_EQ(parse_int32("-0"), 0);
  for (const char* bad : {"", "+", "-", "2147483648", "-2147483649", "99999999999999999999", "1.0",
                          "5 ", "0x5", "five"}) {
    EXPECT_FALSE(parse_int32(bad)) << bad;
  }
  EXPECT_EQ(parse_uint32("4294967295"), 4294967295u);
  EXPECT_EQ(parse_uint32("+0"), 0u);
  for (const char* bad : {"", "+", "-1", "4294967296", "1 ", "0x1"}) {
    EXPECT_FALSE(parse_uint32(bad)) << bad;
  }
}

TEST(SourceText, EscapesAndLines) {
  EXPECT_EQ(escape_xml("a&<>\"'b", Apostrophe::Named), "a&amp;&lt;&gt;&quot;&apos;b");
  EXPECT_EQ(escape_xml("'&amp;'", Apostrophe::Numeric), "&#39;&amp;amp;&#39;");
  EXPECT_EQ(escape_xml("it's", Apostrophe::Kept), "it's");
  EXPECT_EQ(escape_xml(std::string_view("a\0b\x1f\tc\r\n", 8), Apostrophe::Kept), "a\uFFFDb\uFFFD\tc\r\n");

  std::vector<SourceLine> lines = content_lines("  %% c\r\n\n  head x \r\n%\n\tend");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].number, 3u);
  EXPECT_EQ(lines[0].text, "head x");
  EXPECT_EQ(lines[0].raw, "  head x ");
  EXPECT_EQ(lines[1].text, "%");
  EXPECT_EQ(lines[2].number, 5u);
  EXPECT_EQ(lines[2].raw, "\tend");

  EXPECT_EQ(whole(2.5), "3");
  EXPECT_EQ(whole(-0.2), "0");
  EXPECT_EQ(whole(64424509890.0), "64424509890");
}

// Fixed decimals round the exact binary value, exact ties to even; a negative value keeps its
// sign even when it rounds to zero; values too large to round cheaply and non-finite ones still
// come out whole.
TEST(SourceText, FixedDecimalsRoundTheExactValue) {
  struct Case {
    double value;
    int decimals;
    const char* text;
  };
  const Case cases[] = {
      {0.25, 1, "0.2"},      {0.75, 1, "0.8"},     {2.5, 0, "2"},       {3.5, 0, "4"},
      {0.35, 1, "0.3"},      {0.05, 1, "0.1"},     {1.005, 2, "1.00"},  {-2.25, 1, "-2.2"},
      {-0.04, 1, "-0.0"},    {-0.0, 1, "-0.0"},    {0.0, 0, "0"},       {123.96, 1, "124.0"},
      {9.999, 2, "10.00"},   {-1234.5678, 3, "-1234.568"},             {1e20, 1, "100000000000000000000.0"},
      {4503599627370497.0, 1, "4503599627370497.0"},                   {0.0625, 3, "0.062"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_fixed(c.value, c.decimals), c.text) << c.value << " to " << c.decimals;
  }
  std::string out = "x=";
  append_fixed(out, 1.25, 1);
  EXPECT_EQ(out, "x=1.2");
  EXPECT_EQ(format_fixed(std::numeric_limits<double>::infinity(), 1), "inf");
}

TEST(SourceText, DeclaredContentLinesCheckTheFirstWord) {
  std::vector<SourceLine> lines =
      declared_content_lines("%% c\n\n  radar-beta x\n  axis a\n", "radar-beta");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].number, 4u);
  EXPECT_EQ(lines[1].text, "axis a");

  struct Case {
    const char* source;
    std::size_t line;
  } refused[] = {{"", 1}, {"%% only\n\n", 1}, {"\n%% c\nradar\n", 3}, {"radar-beta-2", 1}};
  for (const Case& c : refused) {
    EXPECT_EQ(test::mermaid_error_of([&] { declared_content_lines(c.source, "radar-beta"); }),
              MermaidError::parse(c.line, "Expected 'radar-beta' declaration"))
        << c.source;
  }
}

}  // namespace
}  // namespace orvex::diagram
