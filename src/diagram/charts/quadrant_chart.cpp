#include "diagram/charts/quadrant_chart.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "diagram/number_format.h"
#include "diagram/source_text.h"
#include "diagram/svg_text.h"
#include "diagram/unicode.h"

namespace orvex::diagram::quadrant_chart {
namespace {

struct Palette {
  std::array<const char*, 4> quadrant_fills;
  const char* border;
  const char* text;
};
constexpr Palette kLight = {{"#ECECFF", "#F1F1FF", "#F6F6FF", "#FBFBFF"}, "#C7C7F1", "#333333"};
constexpr Palette kDark = {{"#1f2020", "#242525", "#292a2a", "#2e2f2f"}, "#e0dfdf", "#ccc"};
constexpr const char* kFont = "trebuchet ms,verdana,arial,sans-serif";

// Geometry of the square canvas: the quadrant area keeps kPadding from every side and gives up
// a band to the title, the x axis labels and the y axis labels when they are present.
constexpr double kCanvas = 500;
constexpr double kPadding = 5;
constexpr double kTitleBand = 40;
constexpr double kXAxisBand = 26;  // below the area
constexpr double kYAxisBand = 26;  // left of the area
constexpr double kTitleY = 10;
constexpr double kAxisLabelGap = 10;
constexpr double kQuadrantLabelFont = 16;
constexpr double kAxisLabelFont = 16;
constexpr double kTitleFont = 20;
constexpr double kPointRadius = 5;
constexpr double kPointLabelFont = 12;

std::string escape(std::string_view text) {
  return escape_xml(text, Apostrophe::Named);
}

Axis parse_axis(std::string_view text, std::size_t line) {
  std::size_t arrow = text.find("-->");
  if (arrow == std::string_view::npos) fail_parse(line, "Invalid axis: " + std::string(text));
  return {std::string(trim(text.substr(0, arrow))), std::string(trim(text.substr(arrow + 3)))};
}

std::optional<QuadrantPoint> parse_point(std::string_view t) {
  std::size_t colon = t.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view name = trim(t.substr(0, colon));
  if (name.size() > 1 && name.front() == '"' && name.back() == '"') {
    name = name.substr(1, name.size() - 2);
  }
  std::string_view list = trim(t.substr(colon + 1));
  if (list.size() < 2 || list.front() != '[' || list.back() != ']') return std::nullopt;
  std::vector<std::string_view> pieces = split_at(list.substr(1, list.size() - 2), ",");
  if (pieces.size() != 2) return std::nullopt;
  std::optional<double> x = parse_decimal(trim(pieces[0]), OutOfRange::Saturated);
  std::optional<double> y = parse_decimal(trim(pieces[1]), OutOfRange::Saturated);
  if (!x || !y || std::isnan(*x) || std::isnan(*y)) return std::nullopt;
  return QuadrantPoint{std::string(name), *x, *y};
}

}  // namespace

QuadrantChart parse_quadrant_chart(std::string_view source) {
  std::vector<SourceLine> lines = content_lines(source);
  QuadrantChart chart;
  if (!lines.empty()) expect_declaration(lines.front(), "quadrantChart");
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view t = lines[i].text;
    std::size_t number = lines[i].number;
    if (t.starts_with("title ")) {
      chart.title = std::string(trim(t.substr(6)));
    } else if (t.starts_with("x-axis ")) {
      chart.x_axis = parse_axis(trim(t.substr(7)), number);
    } else if (t.starts_with("y-axis ")) {
      chart.y_axis = parse_axis(trim(t.substr(7)), number);
    } else if (t.starts_with("quadrant-")) {
      std::string_view rest = t.substr(9);
      std::size_t space = rest.find(' ');
      std::optional<std::int32_t> quadrant;
      if (space != std::string_view::npos) quadrant = parse_int32(trim(rest.substr(0, space)));
      if (!quadrant) fail_parse(number, "Invalid quadrant label: " + std::string(t));
      chart.quadrant_labels[*quadrant] = std::string(trim(rest.substr(space + 1)));
    } else {
      std::optional<QuadrantPoint> point = parse_point(t);
      if (!point) fail_parse(number, "Invalid quadrant point: " + std::string(t));
      chart.points.push_back(std::move(*point));
    }
  }
  if (chart.points.empty()) fail_parse(1, "Quadrant chart requires at least one point");
  return chart;
}

namespace {

std::string upright_text(double x, double y, const char* anchor, double font_size,
                         const char* colour, std::string_view text) {
  return "<text x=\"" + num1(x) + "\" y=\"" + num1(y) + "\" text-anchor=\"" + anchor +
         "\" dominant-baseline=\"hanging\" font-family=\"" + kFont + "\" font-size=\"" +
         num(font_size) + "\" fill=\"" + colour + "\">" + escape(text) + "</text>";
}

std::string placed_text(double x, double y, double font_size, const char* colour,
                        std::string_view text, bool rotated) {
  return "<text x=\"0\" y=\"0\" text-anchor=\"middle\" dominant-baseline=\"hanging\" "
         "font-family=\"" +
         std::string(kFont) + "\" font-size=\"" + num(font_size) + "\" fill=\"" + colour +
         "\" transform=\"translate(" + num1(x) + ", " + num1(y) + ")" +
         (rotated ? " rotate(-90)" : "") + "\">" + escape(text) + "</text>";
}

std::string line_element(double x1, double y1, double x2, double y2, const char* colour,
                         double width) {
  return "<line x1=\"" + num1(x1) + "\" y1=\"" + num1(y1) + "\" x2=\"" + num1(x2) + "\" y2=\"" +
         num1(y2) + "\" stroke=\"" + colour + "\" stroke-width=\"" + num(width) + "\"/>";
}

// Values below 0 become 0 and above 1 become 1.
double clamp_unit(double v) { return v < 0 ? 0 : (v > 1 ? 1 : v); }

}  // namespace

std::string render_quadrant_chart_to_svg(std::string_view text, const MermaidTheme& theme) {
  QuadrantChart chart = parse_quadrant_chart(text);
  const std::string& background = theme.background;
  const bool dark = background.size() >= 2 &&
                    (background.starts_with("#0") || background.starts_with("#1"));
  const Palette& palette = dark ? kDark : kLight;

  const double inner = kCanvas - 2 * kPadding;
  const double left = kPadding + (chart.y_axis ? kYAxisBand : 0);
  const double top = kPadding + (chart.title ? kTitleBand : 0);
  const double w = inner - (chart.y_axis ? kYAxisBand : 0);
  const double h = inner - (chart.x_axis ? kXAxisBand : 0) - (chart.title ? kTitleBand : 0);
  const double hw = w / 2, hh = h / 2;
  struct Quadrant {
    double x, y;
  };
  const std::array<Quadrant, 4> quadrants = {{
      {left + hw, top}, {left, top}, {left, top + hh}, {left + hw, top + hh}}};

  std::string svg = "<svg xmlns=\"" + std::string(kSvgNamespace) +
                    "\" viewBox=\"0 0 " + num(kCanvas) + " " + num(kCanvas) + "\">";
  svg += "<rect x=\"0\" y=\"0\" width=\"" + num(kCanvas) + "\" height=\"" + num(kCanvas) +
         "\" fill=\"" + background + "\"/>";
  for (std::size_t q = 0; q < 4; ++q) {
    svg += "<rect x=\"" + num1(quadrants[q].x) + "\" y=\"" + num1(quadrants[q].y) +
           "\" width=\"" + num1(hw) + "\" height=\"" + num1(hh) + "\" fill=\"" +
           palette.quadrant_fills[q] + "\"/>";
  }
  for (std::int32_t q = 1; q <= 4; ++q) {
    auto label = chart.quadrant_labels.find(q);
    if (label == chart.quadrant_labels.end() || label->second.empty()) continue;
    const Quadrant& at = quadrants[static_cast<std::size_t>(q - 1)];
    svg += upright_text(at.x + hw / 2, at.y + kPadding, "middle", kQuadrantLabelFont,
                        palette.text, label->second);
  }
  svg += line_element(left - 1, top, left + w + 1, top, palette.border, 2);
  svg += line_element(left + w, top + 1, left + w, top + h - 1, palette.border, 2);
  svg += line_element(left - 1, top + h, left + w + 1, top + h, palette.border, 2);
  svg += line_element(left, top + 1, left, top + h - 1, palette.border, 2);
  svg += line_element(left + hw, top + 1, left + hw, top + h - 1, palette.border, 1);
  svg += line_element(left + 1, top + hh, left + w - 1, top + hh, palette.border, 1);
  if (chart.x_axis) {
    const Axis& axis = *chart.x_axis;
    double y = top + h + kAxisLabelGap;
    if (axis.high.empty()) {
      svg += upright_text(left, y, "start", kAxisLabelFont, palette.text, axis.low);
    } else {
      svg += upright_text(left + hw / 2, y, "middle", kAxisLabelFont, palette.text, axis.low);
      svg += upright_text(left + hw + hw / 2, y, "middle", kAxisLabelFont, palette.text, axis.high);
    }
  }
  if (chart.y_axis) {
    const Axis& axis = *chart.y_axis;
    double q = axis.high.empty() ? 0 : hh / 2;
    svg += placed_text(kPadding, top + h - q, kAxisLabelFont, palette.text, axis.low, true);
    if (!axis.high.empty()) {
      svg += placed_text(kPadding, top + hh - q, kAxisLabelFont, palette.text, axis.high, true);
    }
  }
  if (chart.title) {
    svg += upright_text(kCanvas / 2, kTitleY, "middle", kTitleFont, palette.text, *chart.title);
  }
  for (const QuadrantPoint& point : chart.points) {
    double cx = left + w * clamp_unit(point.x);
    double cy = top + h * (1 - clamp_unit(point.y));
    svg += "<circle cx=\"" + num1(cx) + "\" cy=\"" + num1(cy) + "\" r=\"" + num(kPointRadius) +
           "\" fill=\"" +
           palette.text + "\" stroke=\"" + palette.text + "\" stroke-width=\"0\"/>";
    svg += placed_text(cx, cy + kPointRadius, kPointLabelFont, palette.text, point.name, false);
  }
  svg += "</svg>";
  return svg;
}

}  // namespace orvex::diagram::quadrant_chart
