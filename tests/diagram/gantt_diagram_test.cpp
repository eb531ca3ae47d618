/*
 * Checks how gantt source becomes SVG: parsed tasks and day numbers, exact layout, error lines and
 * messages, and how well the drawing reads. Small charts are compared with literal SVG, so a
 * changed decimal, attribute order or class name fails them. The broader tests read the drawing
 * back as tags, text boxes and shape boxes, then check relations between them such as overlap,
 * with text measured at 0.6 of the font size per column. Several of these gather what they find as
 * strings and compare the result with an empty one, so a failure prints the whole list. The tests
 * share no state; each builds its own source text.
 */
#include "diagram/charts/gantt_diagram.h"

#include <gtest/gtest.h>

#include <regex>

#include "drawing_check.h"
#include "svg_text_boxes.h"
#include "test_util.h"

namespace orvex::diagram::gantt_diagram {
namespace {

using test::mermaid_error_of;

bool contains(const std::string& svg, const std::string& part) {
  return svg.find(part) != std::string::npos;
}

// Moves on by one character after a hit, so overlapping matches count too: "aa" is found twice in
// "aaa". An empty part would match at each position and give the length plus one.
std::size_t count_of(const std::string& svg, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = svg.find(part); at != std::string::npos; at = svg.find(part, at + 1)) ++n;
  return n;
}

std::string gantt_style() {
  const std::string f = "'trebuchet ms', verdana, arial, sans-serif";
  // A list of pairs rather than a map, because the result is compared character for character and
  // the order must be kept. Among CSS rules of equal specificity the later one wins, so the order
  // also matters to the drawing. Only task0 has bar colours here, as the chart this is compared
  // with has a single section.
  std::vector<std::pair<std::string, std::string>> rules = {
      {".section", "stroke: none; opacity: 0.2;"},
      {".section0", "fill: rgba(102,102,255,0.49);"},
      {".section1", "fill: white; opacity: 0.2;"},
      {".grid .tick line", "stroke: #333; opacity: 0.8; shape-rendering: crispEdges;"},
      {".grid .tick text", "font-family: " + f + "; fill: #000; font-size: 10px;"},
      {".grid path", "stroke-width: 0;"},
      {".task", "stroke-width: 2;"},
      {".task0", "fill: #6f75d0; stroke: #534fbc;"},
      {".taskText", "text-anchor: middle; font-family: " + f + ";"},
      {".taskText0", "fill: white;"},
      {".taskTextOutsideRight", "fill: black; text-anchor: start; font-family: " + f + ";"},
      {".taskTextOutsideLeft", "fill: black; text-anchor: end;"},
      {".titleText", "text-anchor: middle; font-size: 18px; font-family: " + f + "; fill: #333;"},
      {".sectionTitle", "text-anchor: start; font-family: " + f + "; font-size: 11px;"},
      {".sectionTitle0, .sectionTitle1", "fill: #333;"},
  };
  std::string out;
  // Nothing separates one rule's closing brace from the next selector, and the comparison depends
  // on that.
  for (const auto& [selector, declarations] : rules) out += selector + " { " + declarations + " }";
  return out;
}

// Positions are passed as text so that the number of decimals is checked too: two for x, one for
// y2. A negative y2 draws the line upwards from the axis.
std::string tick(const std::string& x, const std::string& y2, const std::string& date) {
  return "<g class=\"tick\" transform=\"translate(" + x + ", 0)\"><line y2=\"" + y2 +
         "\"/><text dy=\"1em\" text-anchor=\"middle\">" + date + "</text></g>";
}

TEST(GanttChart, OneTaskDocument) {
  // The plot is 634 wide with 75 on either side, which makes 784. Three days put the ticks 634 / 3
  // = 211.33 apart, the last one marking the end of the task. One row of 24 starts at y 48, the
  // axis stands at 24 + 50 = 74 and the height is 24 + 100 = 124. The grid line reaches 74 - 39 =
  // 35, and the name is centred at 75 + 317 = 392.
  std::string expected =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 784 124\" style=\"background-color: white;\">"
      "<style>" + gantt_style() +
      "</style><rect x=\"0\" y=\"48.0\" width=\"746.5\" height=\"24.0\" class=\"section "
      "section0\"/>"
      "<g class=\"grid\" transform=\"translate(75, 74)\">" +
      tick("0.00", "-39.0", "2024-01-01") + tick("211.33", "-39.0", "2024-01-02") +
      tick("422.67", "-39.0", "2024-01-03") + tick("634.00", "-39.0", "2024-01-04") +
      "</g><rect rx=\"3\" ry=\"3\" x=\"75.00\" y=\"50.00\" width=\"634.00\" height=\"20\" "
      "class=\"task task0\"/><text x=\"392.00\" y=\"63.50\" font-size=\"11\" "
      "class=\"taskText taskText0\">Task A</text></svg>";
  EXPECT_EQ(render_gantt_diagram_to_svg("gantt\n    Task A :a1, 2024-01-01, 3d\n"), expected);
}

TEST(GanttChart, DependenciesWeeksAndLooseDates) {
  // The source mixes forms the parser has to accept: a comment before the header, words after it,
  // spaces around fields, a surplus fourth field, months and days of one digit, an empty name,
  // units in capitals, and zero or negative durations.
  GanttChart chart = parse_gantt_chart(
      "%% lead\ngantt extra words\ndateFormat YYYY-MM-DD\nTask A :a1, 2024-01-01, 3d\n"
      "Task B : b1 , after a1 , 2d , ignored\nTask C :c1, 2024-1-5, 2w\n:d1, 2024-02-29, -1D\n"
      "Again :a1, 2024-03-01, 0W\nLater :e1, after a1, 1d");
  // Stops the test here if the count is wrong, since the lines below index into the tasks.
  ASSERT_EQ(chart.tasks.size(), 6u);
  EXPECT_EQ(chart.tasks[0].start_day, 19723);
  // "after a1" starts on the day a1 ends, with no gap: 19723 + 3 = 19726.
  EXPECT_EQ(chart.tasks[1].start_day, 19726);
  EXPECT_EQ(chart.tasks[1].duration_days, 2);
  EXPECT_EQ(chart.tasks[2].start_day, 19727);
  EXPECT_EQ(chart.tasks[2].duration_days, 14);
  EXPECT_EQ(chart.tasks[3].name, "");
  EXPECT_EQ(chart.tasks[3].duration_days, -1);
  // A later task with the same id replaces the earlier for "after".
  EXPECT_EQ(chart.tasks[5].start_day, chart.tasks[4].start_day);

  // Two rows make the height 2 * 24 + 100 = 148 and put the axis at 98, so a grid line to y 35 is
  // 63 long. The chart spans five days of 126.8 each; Task B starts after three, at 75 + 3 * 126.8
  // = 455.40, and is 2 * 126.8 = 253.60 wide.
  std::string svg =
      render_gantt_diagram_to_svg("gantt\nTask A :a1, 2024-01-01, 3d\nTask B :b1, after a1, 2d");
  EXPECT_TRUE(contains(svg, "viewBox=\"0 0 784 148\""));
  EXPECT_EQ(count_of(svg, "class=\"tick\""), 6u);
  EXPECT_TRUE(contains(svg, tick("634.00", "-63.0", "2024-01-06")));
  EXPECT_TRUE(contains(svg, "<rect rx=\"3\" ry=\"3\" x=\"455.40\" y=\"74.00\" width=\"253.60\""));
  EXPECT_TRUE(contains(svg,
                       "<text x=\"582.20\" y=\"87.50\" font-size=\"11\" class=\"taskText "
                       "taskText0\">Task B</text>"));
}

TEST(GanttChart, LabelsThatDoNotFitTheirBar) {
  // The chart runs ten days, so a day is 63.4 wide. "Long" fits on its bar. The second name is
  // wider than its one-day bar, which ends at the plot's right edge, so it goes to the left and
  // ends 5 before the bar: 75 + 9 * 63.4 - 5 = 640.60. The third bar starts at the left edge, so
  // its name begins 5 after it: 75 + 63.4 + 5 = 143.40.
  std::string svg = render_gantt_diagram_to_svg(
      "gantt\nLong :l, 2024-01-01, 10d\nA very long label name here :x, 2024-01-10, 1d\n"
      "Also long label text :y, 2024-01-01, 1d");
  EXPECT_TRUE(contains(svg,
                       "<text x=\"392.00\" y=\"63.50\" font-size=\"11\" class=\"taskText "
                       "taskText0\">Long</text>"));
  EXPECT_TRUE(contains(svg,
                       "<text x=\"640.60\" y=\"87.50\" font-size=\"11\" "
                       "class=\"taskTextOutsideLeft\">A very long label name here</text>"));
  EXPECT_TRUE(contains(svg,
                       "<text x=\"143.40\" y=\"111.50\" font-size=\"11\" "
                       "class=\"taskTextOutsideRight\">Also long label text</text>"));
}

// A name that fits on neither side of its bar on one line wraps where there is most room, its row
// growing to hold it, rather than widening the chart: beside its bar, or on a bar that spans the
// chart; so does a title wider than the chart, above it. Every word of every name stays drawn.
TEST(GanttChart, NamesAndTitlesTooWideForTheChartWrap) {
  std::string long_name;
  // The first word, and each third one after it, is "sensor" and the others are "backup". The 400
  // words come to 2799 characters with their spaces, far more than one line across the chart can
  // hold.
  for (int i = 0; i < 400; ++i) long_name += std::string(i ? " " : "") + (i % 3 ? "backup" : "sensor");
  const std::vector<std::pair<std::string, std::vector<std::string>>> charts = {
      {"gantt\ndateFormat YYYY-MM-DD\nsection Build and release\nPlan :a, 2024-01-01, 10d\n"
       "Checkout backup of the sensor dataset for every customer export :b, 2024-02-10, 5d\nEnd :c, 2024-03-30, 1d",
       {"Checkout backup of the sensor dataset for every customer export", "Plan", "End", "Build and release"}},
      {"gantt\nsection Long\n" + long_name + " :a, 2024-01-01, 30d\nShort :b, 2024-01-05, 3d", {long_name, "Short"}},
      {"gantt\ntitle The quarterly plan for the migration of every team's services to the shared cluster, "
       "with its reviews\nTask :a, 2024-01-01, 3d",
       {"The quarterly plan for the migration of every team's services to the shared cluster, with its reviews"}},
  };
  for (const auto& [source, names] : charts) {
    const std::string svg = render_gantt_diagram_to_svg(source);
    // The spaces on both sides tie the match to a number inside a list such as the viewBox, where
    // the width comes between the origin and the height.
    EXPECT_TRUE(contains(svg, " 784 ")) << source;  // the chart's width
    std::vector<std::string> faults;
    for (const test::DrawingFault& f : test::drawing_faults(svg)) faults.push_back(f.what);
    for (const test::DrawingFault& f : test::missing_texts(svg, names)) faults.push_back(f.what);
    EXPECT_EQ(test::joined(faults), "") << source;
  }
}

TEST(GanttChart, SectionsTitleAndEscaping) {
  // A stands before any section and takes index 0 without a title; S1 and S2 are 1 and 2. S1 is
  // opened twice but remains one section: its band is 2 * 24 = 48 high and its title is drawn
  // once. The bands alternate between two classes, so S2's band is section0 again, while titles
  // and bars keep the index 2.
  std::string svg = render_gantt_diagram_to_svg(
      "gantt\ntitle  My & 'Chart'\nA :a, 2024-01-01, 1d\nsection S1\nB<b> :b, 2024-01-01, 1d\n"
      "section S2\nC :c, 2024-01-01, 1d\nsection S1\nD :d, 2024-01-01, 1d");
  EXPECT_TRUE(contains(
      svg,
      "<rect x=\"0\" y=\"48.0\" width=\"746.5\" height=\"24.0\" class=\"section section0\"/>"
      "<rect x=\"0\" y=\"72.0\" width=\"746.5\" height=\"48.0\" class=\"section section1\"/>"
      "<rect x=\"0\" y=\"120.0\" width=\"746.5\" height=\"24.0\" class=\"section section0\"/>"
      "<g class=\"grid\" transform=\"translate(75, 146)\">"));
  // Bars stay in source order, 24 apart, whichever section they belong to. D comes last, at y 122,
  // and still has the class task1 because it is in the reopened S1.
  for (const char* bar : {"y=\"50.00\" width=\"634.00\" height=\"20\" class=\"task task0\"",
                          "y=\"74.00\" width=\"634.00\" height=\"20\" class=\"task task1\"",
                          "y=\"98.00\" width=\"634.00\" height=\"20\" class=\"task task2\"",
                          "y=\"122.00\" width=\"634.00\" height=\"20\" class=\"task task1\""}) {
    EXPECT_TRUE(contains(svg, bar)) << bar;
  }
  EXPECT_TRUE(contains(svg, ">B&lt;b&gt;</text>"));
  // The closing svg tag is part of the match, which fixes the chart title as the last thing drawn,
  // after the section titles.
  EXPECT_TRUE(contains(
      svg,
      "<text x=\"10\" y=\"98.00\" font-size=\"11\" class=\"sectionTitle sectionTitle1\">S1</text>"
      "<text x=\"10\" y=\"134.00\" font-size=\"11\" class=\"sectionTitle sectionTitle2\">S2</text>"
      "<text x=\"392.0\" y=\"25\" class=\"titleText\">My &amp; &apos;Chart&apos;</text></svg>"));
  // The doubled word occurs in the class attribute of a drawn title but not in the style rules, so
  // this counts titles alone: one for each named section and none for the tasks before the first.
  EXPECT_EQ(count_of(svg, "sectionTitle sectionTitle"), 2u);
}

// Fixes which error wins when a line has more than one. A statement such as "excludes" is refused
// before the fields after its colon are read, and a duration is read before its date, so
// "2024/01/01, 3x" reports the unit. An id becomes known only once its own line is done, so "after
// b" within b fails.
TEST(GanttChart, ErrorTable) {
  struct Case {
    std::string text;
    MermaidError error;
  } cases[] = {
      {"graph TD", MermaidError::parse(1, "Expected 'gantt' declaration")},
      {"\n%%\ngant", MermaidError::parse(3, "Expected 'gantt' declaration")},
      {"gantt", MermaidError::parse(1, "Gantt diagram requires at least one task")},
      {"", MermaidError::parse(1, "Gantt diagram requires at least one task")},
      {"gantt\n%% c\n\n", MermaidError::parse(1, "Gantt diagram requires at least one task")},
      {"gantt\nx", MermaidError::parse(2, "Invalid gantt task line: x")},
      {"gantt\n%", MermaidError::parse(2, "Invalid gantt task line: %")},
      {"gantt\ntitle", MermaidError::parse(2, "Invalid gantt task line: title")},
      {"gantt\nsection", MermaidError::parse(2, "Invalid gantt task line: section")},
      // Statements and task tags of the fuller gantt language are refused by name.
      {"gantt\naxisFormat %Y", MermaidError::parse(2, "Unsupported gantt statement: axisFormat")},
      {"gantt\naxisFormat %H:%M", MermaidError::parse(2, "Unsupported gantt statement: axisFormat")},
      {"gantt\nexcludes weekends", MermaidError::parse(2, "Unsupported gantt statement: excludes")},
      {"gantt\naccTitle: A plan", MermaidError::parse(2, "Unsupported gantt statement: accTitle")},
      {"gantt\nA :a1, 2024-01-01, 3d\nLaunch :milestone, m1, after a1, 0d",
       MermaidError::parse(3, "Unsupported gantt task tag: milestone")},
      {"gantt\nA :crit, done, a1, 2024-01-01, 3d", MermaidError::parse(2, "Unsupported gantt task tag: crit")},
      {"gantt\nexcludes : a1, 2024-01-01, 3x", MermaidError::parse(2, "Unsupported gantt statement: excludes")},
      {"gantt\nA : a1, 2024-01-01",
       MermaidError::parse(2, "Invalid gantt task spec:  a1, 2024-01-01")},
      {"gantt\nA :done, a1, 2024-01-01, 3d", MermaidError::parse(2, "Unsupported gantt task tag: done")},
      {"gantt\nA :a1, 2024-01-01, x3d", MermaidError::parse(2, "Invalid duration: x3d")},
      {"gantt\nA :a1, 2024-01-01, d", MermaidError::parse(2, "Invalid duration: d")},
      {"gantt\nA :a1, 2024/01/01, 3x", MermaidError::parse(2, "Unsupported duration unit: 3x")},
      {"gantt\nA :a1, 2024-01-01, 3日", MermaidError::parse(2, "Unsupported duration unit: 3日")},
      {"gantt\nA :a1, after zz, 1d", MermaidError::parse(2, "Unknown gantt dependency id: zz")},
      {"gantt\nA :a1, 2024-01-01, 1d\nB :b, after b, 1d",
       MermaidError::parse(3, "Unknown gantt dependency id: b")},
      {"gantt\nA :a1, 2024/01/05, 1d", MermaidError::parse(2, "Invalid date: 2024/01/05")},
      {"gantt\nA :a1, -1-01-05, 1d", MermaidError::parse(2, "Invalid date: -1-01-05")},
      {"gantt\nA :a1, 20x4-01-01, 1d", MermaidError::parse(2, "Invalid year: 20x4-01-01")},
      {"gantt\nA :a1, 2024- 1-01, 1d", MermaidError::parse(2, "Invalid month: 2024- 1-01")},
      {"gantt\nA :a1, 2024-01-0x, 1d", MermaidError::parse(2, "Invalid day: 2024-01-0x")},
      // Dates must be real calendar days.
      {"gantt\nA :a1, 2024-13-40, 1d", MermaidError::parse(2, "Invalid month: 2024-13-40")},
      {"gantt\nA :a1, 2024-00-10, 1d", MermaidError::parse(2, "Invalid month: 2024-00-10")},
      {"gantt\nA :a1, 2023-02-29, 1d", MermaidError::parse(2, "Invalid day: 2023-02-29")},
      {"gantt\nA :a1, 2100-02-29, 1d", MermaidError::parse(2, "Invalid day: 2100-02-29")},
      {"gantt\nA :a1, 2024-04-31, 1d", MermaidError::parse(2, "Invalid day: 2024-04-31")},
      {"gantt\nA :a1, 2024-1-0, 1d", MermaidError::parse(2, "Invalid day: 2024-1-0")},
      // Days, durations, ends and the whole span stay within the 32-bit range.
      {"gantt\nA :a1, 9999999-01-01, 1d",
       MermaidError::parse(2, "Date out of range: 9999999-01-01")},
      {"gantt\nA :a1, 2024-01-01, 400000000w",
       MermaidError::parse(2, "Duration out of range: 400000000w")},
      {"gantt\nA :a1, 2024-01-01, 2147483648d",
       MermaidError::parse(2, "Invalid duration: 2147483648d")},
      {"gantt\nA :a1, 5879000-01-01, 2000000d",
       MermaidError::parse(2, "Task end out of range: A :a1, 5879000-01-01, 2000000d")},
      {"gantt\nA :a1, 5879000-01-01, 942517d\nB :b1, after a1, 1d",
       MermaidError::parse(3, "Task end out of range: B :b1, after a1, 1d")},
      {"gantt\nA :a, 0-03-01, 1d\nB :b, 5879000-01-01, 300000d",
       MermaidError::parse(3, "Gantt time span too large: B :b, 5879000-01-01, 300000d")},
  };
  // The cases near the limit are exact. 5879000-01-01 is day 2146541130, and 942517 days more give
  // 2147483647, the largest 32-bit value, so A is accepted and B, one day longer, is refused. In
  // the last case both ends fit, but the span from day -719468 to day 2146841130 does not.
  for (const Case& c : cases) {
    EXPECT_EQ(mermaid_error_of([&] { render_gantt_diagram_to_svg(c.text); }), c.error) << c.text;
  }
}

TEST(GanttChart, DayNumbers) {
  // Day 0 is 1970-01-01 and earlier days are negative. Year 0 exists, so 0-03-01 and 1-01-01 are
  // 306 days apart, the length of March to December. The case of 2000-03-01 follows the leap day
  // of a century year divisible by 400.
  struct Case {
    std::int64_t year, month, day, number;
  } cases[] = {{1970, 1, 1, 0},    {1969, 12, 31, -1},   {2024, 1, 1, 19723}, {2000, 3, 1, 11017},
               {0, 3, 1, -719468}, {2024, 2, 29, 19782}, {1, 1, 1, -719162}};
  for (const Case& c : cases) {
    EXPECT_EQ(gantt_day_number(c.year, c.month, c.day), c.number) << c.year << "-" << c.month;
  }
}

// The dates along the axis, in order.
std::vector<std::string> axis_dates(const std::string& svg) {
  std::vector<std::string> out;
  // Only text that consists of a date alone matches, so a task whose name is just a date would be
  // taken for a tick as well. Years may have more than four digits or a minus sign.
  const std::regex date(">(-?[0-9]{4,}-[0-9]{2}-[0-9]{2})</text>");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), date); it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

// The axis labels' boxes, at the renderer's measure of 0.6 of the 10 px font per column.
std::vector<test::TextBox> axis_label_boxes(const std::string& svg) {
  std::vector<test::TextBox> out;
  for (const test::TextBox& b : test::text_boxes(svg, 0.6)) {
    if (std::regex_match(b.text, std::regex("-?[0-9]{4,}-[0-9]{2}-[0-9]{2}"))) out.push_back(b);
  }
  return out;
}

TEST(GanttChart, TheAxisHasAsManyDatesAsHaveRoom) {
  // Every day while each has room, then every second day, week or fortnight from the first day,
  // then the first days of months, quarters, years and longer runs of years.
  struct Case {
    std::string start, duration;
    std::vector<std::string> dates;
  } cases[] = {
      {"2024-01-01", "1d", {"2024-01-01", "2024-01-02"}},
      {"2024-01-01", "9d",
       {"2024-01-01", "2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05", "2024-01-06", "2024-01-07",
        "2024-01-08", "2024-01-09", "2024-01-10"}},
      {"2024-01-01", "2w",
       {"2024-01-01", "2024-01-03", "2024-01-05", "2024-01-07", "2024-01-09", "2024-01-11", "2024-01-13",
        "2024-01-15"}},
      {"2024-01-01", "3w", {"2024-01-01", "2024-01-08", "2024-01-15", "2024-01-22"}},
      {"2024-01-01", "90d",
       {"2024-01-01", "2024-01-15", "2024-01-29", "2024-02-12", "2024-02-26", "2024-03-11", "2024-03-25"}},
      {"2024-01-20", "150d", {"2024-02-01", "2024-03-01", "2024-04-01", "2024-05-01", "2024-06-01"}},
      {"2024-01-01", "700d",
       {"2024-01-01", "2024-04-01", "2024-07-01", "2024-10-01", "2025-01-01", "2025-04-01", "2025-07-01",
        "2025-10-01"}},
      {"2000-01-01", "3000d",
       {"2000-01-01", "2001-01-01", "2002-01-01", "2003-01-01", "2004-01-01", "2005-01-01", "2006-01-01",
        "2007-01-01", "2008-01-01"}},
      {"1000-06-01", "400000d", {"1200-01-01", "1400-01-01", "1600-01-01", "1800-01-01", "2000-01-01"}},
      // A chart that ends before it starts has the one tick of its first start day.
      {"2024-01-10", "-5d", {"2024-01-10"}},
  };
  // A date takes 10 * 6 = 60 px of the 634. Nine days leave 70.4 each, so all are shown; fourteen
  // leave 45.3, so every second one is. Over 21 days, two-day steps of 60.4 would leave almost no
  // gap, so weeks are used. Over 150 days a fortnight is only 59.2, so months are used, the first
  // being 1 February because the chart starts on 20 January. Runs of years fall on round
  // multiples, hence 1200 for a start in 1000.
  for (const Case& c : cases) {
    const std::string svg = render_gantt_diagram_to_svg("gantt\nA :a, " + c.start + ", " + c.duration);
    EXPECT_EQ(axis_dates(svg), c.dates) << c.duration;
  }
}

TEST(GanttChart, AxisDatesNeverLieOnEachOther) {
  // The durations run from one day to over five thousand years, and the starts include days that
  // begin no month, so each kind of step is met with first dates that do not coincide with the
  // chart's start.
  for (const char* duration : {"1d", "5d", "10d", "11d", "14d", "21d", "30d", "60d", "90d", "135d", "200d", "365d",
                               "500d", "700d", "2000d", "10000d", "100000d", "2000000d"}) {
    for (const char* start : {"2024-01-01", "2023-12-30", "1999-02-14"}) {
      const std::string svg = render_gantt_diagram_to_svg(std::string("gantt\nsection S\nLong work :a, ") + start +
                                                          ", " + duration + "\nAnother :b, " + start + ", 1d");
      const std::vector<test::TextBox> dates = axis_label_boxes(svg);
      // With fewer than two dates the neighbour checks below would pass without comparing
      // anything.
      ASSERT_GE(dates.size(), 2u) << duration;
      std::string overlaps;
      for (const std::string& o : test::overlapping_texts(dates, 0)) overlaps += "\n  " + o;
      EXPECT_EQ(overlaps, "") << start << ", " << duration;
      // Not thinned more than needed: unless they are a day apart, neighbours leave less than
      // three labels' width between them.
      for (std::size_t i = 1; i < dates.size(); ++i) {
        // The fixed offsets need a year of exactly four digits. The longest span here, 2000000
        // days from 2024, ends well before the year 10000.
        auto day = [](const std::string& d) {
          return gantt_day_number(std::stoll(d.substr(0, 4)), std::stoll(d.substr(5, 2)), std::stoll(d.substr(8, 2)));
        };
        // Days are the finest step there is, so on a short chart they may stand far apart: a
        // one-day chart has its two dates 634 px from each other.
        if (day(dates[i].text) - day(dates[i - 1].text) == 1) continue;
        EXPECT_LT(dates[i].left - dates[i - 1].right, 3 * (dates[i].right - dates[i].left)) << duration;
      }
    }
  }
}

// A grid line: its x and the stretch it covers on the canvas.
struct GridPiece {
  // In canvas units with y growing downwards, so top is the smaller number. A tick whose line is
  // interrupted gives several pieces with the same x.
  double x, top, bottom;
};

std::vector<GridPiece> grid_pieces(const std::string& svg) {
  std::vector<GridPiece> out;
  const auto tags = test::svg_text_detail::tags(svg);
  // Carried from one tag to the next: a line takes its position from the group last opened before
  // it, so the tags have to be read in document order, grid first, then tick, then its lines.
  double axis = 0, tick = 0;
  for (const auto& tag : tags) {
    auto transform = tag.attributes.find("transform");
    if (tag.name == "g" && transform != tag.attributes.end()) {
      const std::vector<double> v = test::svg_text_detail::numbers(transform->second);
      if (tag.attributes.at("class") == "grid") axis = v[1];
      // A tick's offset is relative to the grid group, which is itself moved 75 to the right.
      if (tag.attributes.at("class") == "tick") tick = 75 + v[0];
    }
    if (tag.name != "line") continue;
    // A missing y1 means 0, the SVG default, which is the axis itself. The lines run upwards to
    // negative values, so the two ends are sorted before the axis position is added.
    const double y1 = tag.attributes.count("y1") ? std::stod(tag.attributes.at("y1")) : 0;
    const double y2 = std::stod(tag.attributes.at("y2"));
    out.push_back({tick, axis + std::min(y1, y2), axis + std::max(y1, y2)});
  }
  return out;
}

TEST(GanttChart, GridLinesStopShortOfTaskNamesBesideTheirBars) {
  const std::string svg = render_gantt_diagram_to_svg(
      "gantt\nsection One\nFirst :a, 2024-01-01, 2d\nA task whose long name runs left of its bar :b, 2024-01-05, 1d\n"
      "section Two\nAnother name that is far too long :c, 2024-01-06, 1d\nShort :d, 2024-01-01, 1d\n"
      "The last one of them :e, 2024-01-02, 1d");
  const std::vector<GridPiece> pieces = grid_pieces(svg);
  // The chart spans six days and so has seven dates. Eight pieces or more mean that at least one
  // line really was interrupted.
  ASSERT_GE(pieces.size(), 8u);
  // The task names beside their bars (11 px, 0.6 of it per byte); a bar covers the lines where
  // a name stands on it.
  const auto tags = test::svg_text_detail::tags(svg);
  std::size_t names = 0;
  for (const test::TextBox& name : test::text_boxes(svg, 0.6)) {
    // The choice between a string and a literal yields a new string, whose life the reference
    // extends, so this is a copy and not a reference into the tags.
    const std::string& cls = tags[name.tag].attributes.count("class") ? tags[name.tag].attributes.at("class") : "";
    if (!cls.starts_with("taskTextOutside")) continue;
    ++names;
    for (const GridPiece& p : pieces) {
      // Strict comparisons let a line touch the edge of a name's box without counting as crossing
      // it.
      const bool crosses = p.x > name.left && p.x < name.right && p.top < name.bottom && p.bottom > name.top;
      EXPECT_FALSE(crosses) << "the grid line at " << p.x << " runs through \"" << name.text << "\"";
    }
  }
  // Makes sure that the loop met the three long names; without a name beside its bar it would have
  // checked nothing.
  EXPECT_EQ(names, 3u);
  // Away from the names, the lines still reach from the axis to the top of the chart.
  double top = 1e9, bottom = 0;
  for (const GridPiece& p : pieces) {
    top = std::min(top, p.top);
    bottom = std::max(bottom, p.bottom);
  }
  EXPECT_EQ(top, 35);
  // Five rows of 24 below the 50 that the axis is set off by put it at y 170.
  EXPECT_EQ(bottom, 5 * 24 + 50);
}

TEST(GanttChart, EverySectionsBarsHaveAFill) {
  const std::string svg = render_gantt_diagram_to_svg(
      "gantt\nsection A\nA :a, 2024-01-01, 1d\nsection B\nB :b, 2024-01-01, 1d\nsection C\nC :c, 2024-01-01, 1d\n"
      "section D\nD :d, 2024-01-01, 1d\nsection E\nE :e, 2024-01-01, 1d");
  // The bar's class and its colour rule are checked together, since a class without a rule would
  // be drawn in SVG's default black. Only the classes 0 to 3 are looked for, although the chart
  // has five sections.
  for (int n = 0; n < 4; ++n) {
    const std::string bar = "class=\"task task" + std::to_string(n) + "\"";
    EXPECT_TRUE(contains(svg, bar)) << bar;
    const std::regex rule("\\.task" + std::to_string(n) + " \\{ fill: #[0-9a-f]{6}; stroke: #[0-9a-f]{6}; \\}");
    EXPECT_TRUE(std::regex_search(svg, rule)) << n;
  }
}

TEST(GanttChart, SectionTitlesKeepOffTheBars) {
  const char* charts[] = {
      // A year's plan: titles longer than the column, in sections of one, two and three tasks.
      "gantt\ntitle The year\nsection Discovery and research\nInterviews :a, 2026-01-05, 20d\n"
      "section Design of the new onboarding\nWireframes :b, after a, 15d\nVisual design :c, after b, 20d\n"
      "section Implementation\nBackend :d, after c, 40d\nFrontend :e, after c, 45d\nIntegration :f, after e, 10d\n"
      "section Quality assurance and release\nTesting :g, after f, 20d\nsection Launch\nRelease :h, after g, 1d",
      // One word wider than the column.
      "gantt\nsection Internationalisation\nStrings :a, 2026-01-05, 5d\nsection Supercalifragilisticexpialidocious\n"
      "Fun :b, after a, 3d",
  };
  for (const char* text : charts) {
    const std::string svg = render_gantt_diagram_to_svg(text);
    const auto tags = test::svg_text_detail::tags(svg);
    // The renderer's measure: 0.6 of the font a column.
    const std::vector<test::TextBox> texts = test::text_boxes(svg, 0.6);
    std::vector<std::string> faults = test::overlapping_texts(texts);
    for (const std::string& o : test::texts_outside_view(svg, 0.5, 0.6)) faults.push_back(o);
    std::string titles;
    for (const test::TextBox& t : texts) {
      const auto& a = tags[t.tag].attributes;
      // A title on several lines is drawn in tspans, which nothing else of a chart uses.
      const bool title = a.count("class") ? a.at("class").starts_with("sectionTitle") : tags[t.tag].name == "tspan";
      if (!title) continue;
      // The space after each line keeps words on neighbouring lines apart, so a listed word broken
      // across two lines would not be found below.
      titles += t.text + " ";
      for (const test::ShapeBox& bar : test::shape_boxes(svg)) {
        const auto& b = tags[bar.tag].attributes;
        // The space in "task " selects the bars, whose class is "task" followed by a numbered one,
        // and leaves out classes such as taskText.
        if (b.count("class") && b.at("class").starts_with("task ") && test::boxes_overlap(t, bar)) {
          faults.push_back("\"" + t.text + "\" on a bar");
        }
      }
    }
    EXPECT_EQ(test::joined(faults), "") << text;
    // Every word of every title is drawn.
    for (const char* word : {"Discovery", "onboarding", "Implementation", "release", "Launch", "Internationalisation"}) {
      // One word list serves both charts, so a word is looked for only where the source contains
      // it.
      if (std::string(text).find(word) != std::string::npos) {
        EXPECT_NE(titles.find(word), std::string::npos) << word;
      }
    }
  }
}

}  // namespace
}  // namespace orvex::diagram::gantt_diagram
