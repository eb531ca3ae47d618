#include "diagram/charts/pie_diagram.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "diagram/number_format.h"
#include "diagram/source_text.h"
#include "diagram/svg_text.h"
#include "diagram/unicode.h"

namespace orvex::diagram::pie_diagram {
namespace {

constexpr std::array<std::string_view, 12> kPalette = {
    "#ECECFF",
    "#ffffde",
    "hsl(80, 100%, 56.2745098039%)",
    "hsl(240, 60%, 86.2745098039%)",
    "hsl(120, 100%, 66.2745098039%)",
    "hsl(80, 100%, 76.2745098039%)",
    "hsl(300, 60%, 76.2745098039%)",
    "hsl(180, 60%, 56.2745098039%)",
    "hsl(0, 60%, 56.2745098039%)",
    "hsl(300, 60%, 56.2745098039%)",
    "hsl(150, 60%, 56.2745098039%)",
    "hsl(0, 60%, 66.2745098039%)",
};

constexpr std::string_view kFamily = "trebuchet ms,verdana,arial,sans-serif";

std::string esc(std::string_view text) { return escape_xml(text, Apostrophe::Named); }

std::string f3(double value) { return format_fixed(value, 3); }

}  // namespace

PieChart parse_pie_chart(std::string_view text) {
  PieChart chart;
  bool header_seen = false;
  for (const SourceLine& line : source_lines(text)) {
    std::string_view t = line.text;
    if (t.empty() || is_comment(t)) continue;
    if (!header_seen) {
      std::vector<std::string_view> words = split_words(t);
      expect_declaration(line, "pie");
      chart.show_data = std::find(words.begin() + 1, words.end(), "showData") != words.end();
      header_seen = true;
      continue;
    }
    if (t.size() > 5 && t.substr(0, 6) == "title ") {
      chart.title = std::string(trim(t.substr(6)));
      continue;
    }
    std::size_t colon = t.find(':');
    if (colon == std::string_view::npos) {
      fail_parse(line.number, "Invalid pie slice: " + std::string(t));
    }
    std::string_view label = trim(t.substr(0, colon));
    if (label.size() >= 2 && label.front() == '"' && label.back() == '"') {
      label = label.substr(1, label.size() - 2);
    }
    std::string_view value_text = trim(t.substr(colon + 1));
    std::optional<double> value = parse_decimal(value_text, OutOfRange::Saturated);
    if (!value) fail_parse(line.number, "Invalid pie value: " + std::string(value_text));
    chart.slices.push_back({std::string(label), *value});
  }
  if (chart.slices.empty()) fail_parse(1, "Pie diagram requires at least one slice");
  double total = 0;
  for (const PieSlice& s : chart.slices) total += s.value;
  if (!(total > 0)) fail_parse(1, "Pie diagram total must be > 0");
  return chart;
}

std::string render_pie_diagram_to_svg(std::string_view text) {
  PieChart chart = parse_pie_chart(text);
  double total = 0;
  for (const PieSlice& s : chart.slices) total += s.value;

  std::vector<const PieSlice*> drawn;
  for (const PieSlice& s : chart.slices) {
    if (s.value / total * 100 >= 1) drawn.push_back(&s);
  }
  std::stable_sort(drawn.begin(), drawn.end(),
                   [](const PieSlice* a, const PieSlice* b) { return a->value > b->value; });

  std::vector<std::string> legend_texts;
  std::size_t widest = 0;
  for (const PieSlice& s : chart.slices) {
    legend_texts.push_back(
        chart.show_data ? fmt::format("{} [{}]", s.label, format_shortest(s.value)) : s.label);
    widest = std::max(widest, legend_texts.back().size());
  }
  double width = static_cast<double>(widest) * 10 + 512;

  std::string out = fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 {} 450\" style=\"max-width: {}px; "
      "background-color: white;\" role=\"graphics-document document\" "
      "aria-roledescription=\"pie\">",
      format_fixed(width, 4), format_fixed(width, 3));
  out += fmt::format(
      "<style>.pieCircle{{stroke:black;stroke-width:2px;opacity:0.7;}}.pieOuterCircle{{"
      "stroke:black;stroke-width:2px;fill:none;}}.pieTitleText{{text-anchor:middle;"
      "font-size:25px;fill:black;font-family:{0};}}.slice{{font-family:{0};fill:#333;"
      "font-size:17px;}}.legend text{{fill:black;font-family:{0};font-size:17px;}}</style>",
      kFamily);
  out +=
      "<g transform=\"translate(225,225)\"><circle cx=\"0\" cy=\"0\" r=\"186\" "
      "class=\"pieOuterCircle\"/>";
  double angle = -std::numbers::pi / 2;
  for (std::size_t k = 0; k < drawn.size(); ++k) {
    double span = drawn[k]->value / total * 2 * std::numbers::pi;
    double end = angle + span;
    double middle = angle + span / 2;
    out += fmt::format(
        "<path d=\"M0,0L{},{}A185,185,0,{},1,{},{}Z\" fill=\"{}\" class=\"pieCircle\"/>",
        f3(std::cos(angle) * 185), f3(std::sin(angle) * 185), span > std::numbers::pi ? 1 : 0,
        f3(std::cos(end) * 185), f3(std::sin(end) * 185), kPalette[k % kPalette.size()]);
    out += fmt::format(
        "<text transform=\"translate({},{})\" class=\"slice\" style=\"text-anchor: middle;\">"
        "{}%</text>",
        f3(std::cos(middle) * 138.75), f3(std::sin(middle) * 138.75),
        format_shortest(std::round(drawn[k]->value / total * 100)));
    angle = end;
  }
  if (chart.title) {
    out += "<text x=\"0\" y=\"-200\" class=\"pieTitleText\">" + esc(*chart.title) + "</text>";
  }
  double count = static_cast<double>(chart.slices.size());
  for (std::size_t i = 0; i < chart.slices.size(); ++i) {
    std::string_view colour = kPalette[i % kPalette.size()];
    for (std::size_t k = 0; k < drawn.size(); ++k) {
      if (drawn[k]->label == chart.slices[i].label) {
        colour = kPalette[k % kPalette.size()];
        break;
      }
    }
    out += fmt::format(
        "<g class=\"legend\" transform=\"translate(216,{})\"><rect width=\"18\" height=\"18\" "
        "style=\"fill: {}; stroke: {};\"/><text x=\"22\" y=\"14\">{}</text></g>",
        format_shortest(22 * static_cast<double>(i) - count * 22 * 0.5), colour, colour,
        esc(legend_texts[i]));
  }
  return out + "</g></svg>";
}

std::string render_pie_diagram_to_svg(std::string_view text, const MermaidTheme&) {
  return render_pie_diagram_to_svg(text);
}

}  // namespace orvex::diagram::pie_diagram
