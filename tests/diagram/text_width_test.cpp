#include "diagram/text_width.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace orvex::diagram {
namespace {

using Lines = std::vector<WrappedLine>;

TEST(TextWidth, DisplayWidthCountsColumns) {
  struct Case {
    const char* text;
    double width;
  } cases[] = {
      {"", 0},
      {"Hello", 5},
      {"\xe4\xb8\xad\xe6\x96\x87", 4},                  // two CJK ideographs
      {"e\xcc\x81", 1},                                  // e + combining acute
      {"\xef\xbc\xa1", 2},                               // full-width A
      {"\xf0\x9f\x98\x80", 2},                           // emoji
      {"\xe2\x9d\xa4\xef\xb8\x8f", 2},                   // heart + emoji variation selector
      {"\xe2\x9d\xa4", 1},                               // heart, text presentation
      {"\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbb", 2},           // thumbs up + skin tone
      {"a\xe2\x80\x8d" "b", 2},                          // zero-width joiner
      {"\xc3\xa9t\xc3\xa9", 3},                          // precomposed accents
      {"\xff\xfe", 2},                                   // invalid bytes read as U+FFFD
  };
  for (const Case& c : cases) EXPECT_EQ(display_width_units(c.text), c.width) << c.text;
}

TEST(TextWidth, LineWidthJoinsWordsWithSpaces) {
  EXPECT_EQ(line_width_words({"ab", "cde"}, 8), 48);
  EXPECT_EQ(line_width_words({}, 8), 0);
  EXPECT_EQ(line_width_words({""}, std::numeric_limits<double>::infinity()), 0);
}

TEST(TextWidth, WordsFitUpToAndIncludingTheMaximum) {
  EXPECT_EQ(wrap_text_lines("one two three", 200, 8), (Lines{{"one", "two", "three"}}));
  // 12 + 1 + 12 columns = 200 pixels exactly: still one line.
  EXPECT_EQ(wrap_text_lines("aaaaaaaaaaaa bbbbbbbbbbbb", 200, 8),
            (Lines{{"aaaaaaaaaaaa", "bbbbbbbbbbbb"}}));
  EXPECT_EQ(wrap_text_lines("aaaaaaaaaaaa bbbbbbbbbbbbb", 200, 8),
            (Lines{{"aaaaaaaaaaaa"}, {"bbbbbbbbbbbbb"}}));
  EXPECT_EQ(wrap_text_lines("  a   b\t c  ", 200, 8), (Lines{{"a", "b", "c"}}));
  // Wide characters count two columns each: 13 ideographs are 208 pixels.
  std::string ideographs;
  for (int i = 0; i < 13; ++i) ideographs += "\xe4\xb8\xad";
  EXPECT_EQ(wrap_text_lines(ideographs + " x", 200, 8).size(), 2u);
}

TEST(TextWidth, LineFeedsAlwaysBreak) {
  EXPECT_EQ(wrap_text_lines("a\nb", 200, 8), (Lines{{"a"}, {"b"}}));
  EXPECT_EQ(wrap_text_lines("a\n", 200, 8), (Lines{{"a"}, {""}}));
  EXPECT_EQ(wrap_text_lines("\n", 200, 8), (Lines{{""}, {""}}));
  EXPECT_EQ(wrap_text_lines("", 200, 8), Lines{});
  EXPECT_EQ(wrap_text_lines("   ", 200, 8), (Lines{{""}}));
}

TEST(TextWidth, OverlongWordsStayWholeUpToFiveTimesThenAreCut) {
  std::string twice(50, 'x');  // 400 pixels at a 200 maximum
  EXPECT_EQ(wrap_text_lines("a " + twice + " b", 200, 8), (Lines{{"a"}, {twice}, {"b"}}));

  std::string six(150, 'x');  // 1200 pixels: cut at 1000 pixels = 125 columns
  EXPECT_EQ(wrap_text_lines(six, 200, 8),
            (Lines{{std::string(125, 'x')}, {std::string(25, 'x')}}));

  // A cut character inside the allowed prefix moves the cut right after it.
  std::string path = std::string(100, 'a') + "/" + std::string(49, 'b');
  EXPECT_EQ(wrap_text_lines(path, 200, 8),
            (Lines{{std::string(100, 'a') + "/"}, {std::string(49, 'b')}}));
  // The last of several cut characters wins.
  std::string dotted = std::string(10, 'a') + "-" + std::string(10, 'b') + "." +
                       std::string(140, 'c');
  Lines cut = wrap_text_lines(dotted, 200, 8);
  ASSERT_EQ(cut.size(), 3u);
  EXPECT_EQ(cut[0][0], std::string(10, 'a') + "-" + std::string(10, 'b') + ".");

  // A caller whose boxes cannot grow has words cut at the line's own width.
  EXPECT_EQ(wrap_text_lines("a " + twice + " b", 200, 8, 1),
            (Lines{{"a"}, {std::string(25, 'x')}, {std::string(25, 'x')}, {"b"}}));
}

TEST(TextWidth, CutsKeepGraphemeClustersWhole) {
  // 130 "e + combining acute" clusters: 130 columns, over the 125-column limit at width 200.
  std::string word;
  for (int i = 0; i < 130; ++i) word += "e\xcc\x81";
  Lines lines = wrap_text_lines(word, 200, 8);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0][0].size(), 125u * 3);
  EXPECT_EQ(lines[1][0].size(), 5u * 3);
}

TEST(TextWidth, NonFiniteMaximumNeverWraps) {
  std::string long_line = std::string(500, 'a') + " " + std::string(500, 'b');
  for (double width : {std::numeric_limits<double>::infinity(), std::nan("")}) {
    Lines lines = wrap_text_lines(long_line + "\nc", width, 8);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].size(), 2u);
  }
}

TEST(TextWidth, HugeWordsAreCutInLinearTime) {
  std::string huge(2'000'000, 'x');
  Lines lines = wrap_text_lines(huge, 200, 8);
  EXPECT_EQ(lines.size(), 16000u);
}

}  // namespace
}  // namespace orvex::diagram
