#include "diagram/charts/gantt_diagram.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace orvex::diagram::gantt_diagram {
namespace {

using test::mermaid_error_of;

bool contains(const std::string& svg, const std::string& part) {
  return svg.find(part) != std::string::npos;
}

std::size_t count_of(const std::string& svg, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = svg.find(part); at != std::string::npos; at = svg.find(part, at + 1)) ++n;
  return n;
}

std::string gantt_style() {
  const std::string f = "'trebuchet ms', verdana, arial, sans-serif";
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
  for (const auto& [selector, declarations] : rules) out += selector + " { " + declarations + " }";
  return out;
}

std::string tick(const std::string& x, const std::string& y2, const std::string& date) {
  return "<g class=\"tick\" transform=\"translate(" + x + ", 0)\"><line y2=\"" + y2 +
         "\"/><text dy=\"1em\" text-anchor=\"middle\">" + date + "</text></g>";
}

TEST(GanttChart, OneTaskDocument) {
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
  GanttChart chart = parse_gantt_chart(
      "%% lead\ngantt extra words\ndateFormat YYYY-MM-DD\nTask A :a1, 2024-01-01, 3d\n"
      "Task B : b1 , after a1 , 2d , ignored\nTask C :c1, 2024-1-5, 2w\n:d1, 2024-02-29, -1D\n"
      "Again :a1, 2024-03-01, 0W\nLater :e1, after a1, 1d");
  ASSERT_EQ(chart.tasks.size(), 6u);
  EXPECT_EQ(chart.tasks[0].start_day, 19723);
  EXPECT_EQ(chart.tasks[1].start_day, 19726);
  EXPECT_EQ(chart.tasks[1].duration_days, 2);
  EXPECT_EQ(chart.tasks[2].start_day, 19727);
  EXPECT_EQ(chart.tasks[2].duration_days, 14);
  EXPECT_EQ(chart.tasks[3].name, "");
  EXPECT_EQ(chart.tasks[3].duration_days, -1);
  // A later task with the same id replaces the earlier for "after".
  EXPECT_EQ(chart.tasks[5].start_day, chart.tasks[4].start_day);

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

TEST(GanttChart, SectionsTitleAndEscaping) {
  std::string svg = render_gantt_diagram_to_svg(
      "gantt\ntitle  My & 'Chart'\nA :a, 2024-01-01, 1d\nsection S1\nB<b> :b, 2024-01-01, 1d\n"
      "section S2\nC :c, 2024-01-01, 1d\nsection S1\nD :d, 2024-01-01, 1d");
  EXPECT_TRUE(contains(
      svg,
      "<rect x=\"0\" y=\"48.0\" width=\"746.5\" height=\"24.0\" class=\"section section0\"/>"
      "<rect x=\"0\" y=\"72.0\" width=\"746.5\" height=\"48.0\" class=\"section section1\"/>"
      "<rect x=\"0\" y=\"120.0\" width=\"746.5\" height=\"24.0\" class=\"section section0\"/>"
      "<g class=\"grid\" transform=\"translate(75, 146)\">"));
  for (const char* bar : {"y=\"50.00\" width=\"634.00\" height=\"20\" class=\"task task0\"",
                          "y=\"74.00\" width=\"634.00\" height=\"20\" class=\"task task1\"",
                          "y=\"98.00\" width=\"634.00\" height=\"20\" class=\"task task2\"",
                          "y=\"122.00\" width=\"634.00\" height=\"20\" class=\"task task1\""}) {
    EXPECT_TRUE(contains(svg, bar)) << bar;
  }
  EXPECT_TRUE(contains(svg, ">B&lt;b&gt;</text>"));
  EXPECT_TRUE(contains(
      svg,
      "<text x=\"10\" y=\"98.00\" font-size=\"11\" class=\"sectionTitle sectionTitle1\">S1</text>"
      "<text x=\"10\" y=\"134.00\" font-size=\"11\" class=\"sectionTitle sectionTitle2\">S2</text>"
      "<text x=\"392.0\" y=\"25\" class=\"titleText\">My &amp; &apos;Chart&apos;</text></svg>"));
  EXPECT_EQ(count_of(svg, "sectionTitle sectionTitle"), 2u);
}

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
      {"gantt\naxisFormat %Y", MermaidError::parse(2, "Invalid gantt task line: axisFormat %Y")},
      {"gantt\nexcludes weekends",
       MermaidError::parse(2, "Invalid gantt task line: excludes weekends")},
      {"gantt\nA : a1, 2024-01-01",
       MermaidError::parse(2, "Invalid gantt task spec:  a1, 2024-01-01")},
      // A state word in front of the id shifts the parts: the date is read as the duration.
      {"gantt\nA :done, a1, 2024-01-01, 3d",
       MermaidError::parse(2, "Invalid duration: 2024-01-01")},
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
  for (const Case& c : cases) {
    EXPECT_EQ(mermaid_error_of([&] { render_gantt_diagram_to_svg(c.text); }), c.error) << c.text;
  }
}

TEST(GanttChart, DayNumbers) {
  struct Case {
    std::int64_t year, month, day, number;
  } cases[] = {{1970, 1, 1, 0},    {1969, 12, 31, -1},   {2024, 1, 1, 19723}, {2000, 3, 1, 11017},
               {0, 3, 1, -719468}, {2024, 2, 29, 19782}, {1, 1, 1, -719162}};
  for (const Case& c : cases) {
    EXPECT_EQ(gantt_day_number(c.year, c.month, c.day), c.number) << c.year << "-" << c.month;
  }
}

TEST(GanttChart, LongAxesAreThinned) {
  std::string full = render_gantt_diagram_to_svg("gantt\nA :a, 2000-01-01, 999d");
  EXPECT_EQ(count_of(full, "class=\"tick\""), 1000u);

  // 3001 days exceed the cap: every fourth day remains, 751 ticks, the last on day 3000.
  std::string thinned = render_gantt_diagram_to_svg("gantt\nA :a, 2000-01-01, 3000d");
  EXPECT_EQ(count_of(thinned, "class=\"tick\""), 751u);
  EXPECT_TRUE(contains(thinned,
                       "<g class=\"tick\" transform=\"translate(0.00, 0)\">"
                       "<line y2=\"-39.0\"/><text dy=\"1em\" text-anchor=\"middle\">"
                       "2000-01-01</text></g><g class=\"tick\" transform=\"translate("
                       "0.85, 0)\"><line y2=\"-39.0\"/><text dy=\"1em\" "
                       "text-anchor=\"middle\">2000-01-05</text></g>"));
  EXPECT_TRUE(contains(thinned, tick("634.00", "-39.0", "2008-03-19") + "</g>"));

  // A chart that ends before it starts has one tick, on its first start day.
  std::string backwards = render_gantt_diagram_to_svg("gantt\nA :a, 2024-01-10, -5d");
  EXPECT_EQ(count_of(backwards, "class=\"tick\""), 1u);
  EXPECT_TRUE(contains(backwards, ">2024-01-10</text>"));
}

}  // namespace
}  // namespace orvex::diagram::gantt_diagram
