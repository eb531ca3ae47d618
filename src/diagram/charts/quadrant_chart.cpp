#include "diagram/charts/quadrant_chart.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "diagram/number_format.h"
#include "diagram/label_box.h"
#include "diagram/source_text.h"
#include "diagram/svg_text.h"
#include "diagram/text_width.h"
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

// Text boxes for placing point names: 0.6 of the font per column, from the hanging baseline
// down one font size; names keep kNameClearance from every other text and every dot.
constexpr double kColumnShare = 0.6;
constexpr double kNameClearance = 1;

using Box = LabelBox;

bool meet(const Box& a, const Box& b) { return boxes_meet(a, b, kNameClearance); }

// An upright text centred on x (anchor "middle") hanging from y.
Box text_box(double x, double y, std::string_view text, double font) {
  const double w = display_width_units(text) * kColumnShare * font;
  return {x - w / 2, y, x + w / 2, y + font};
}

// Where each point's name stands, centred (the translation of its text): under its dot, unless
// that lies on a dot, on a text of the chart or on a name placed before, or past the canvas's
// edge; then above the dot, right or left of it, or further below or above, whichever comes
// first clear of them all and inside the canvas; where none is, under the dot.
std::vector<std::pair<double, double>> place_names(const std::vector<std::pair<double, double>>& dots,
                                                   const std::vector<QuadrantPoint>& points,
                                                   std::vector<Box> taken) {
  for (const auto& [cx, cy] : dots) {
    taken.push_back({cx - kPointRadius, cy - kPointRadius, cx + kPointRadius, cy + kPointRadius});
  }
  const std::size_t own_dots = taken.size() - dots.size();
  std::vector<std::pair<double, double>> at;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const auto [cx, cy] = dots[i];
    const double font = kPointLabelFont;
    const double half = display_width_units(points[i].name) * kColumnShare * font / 2;
    const double side = kPointRadius + kNameClearance + half;
    std::vector<std::pair<double, double>> places = {
        {cx, cy + kPointRadius}, {cx, cy - kPointRadius - font - kNameClearance},
        {cx + side, cy - font / 2}, {cx - side, cy - font / 2}};
    for (int step = 1; step <= 4; ++step) {
      places.push_back({cx, cy + kPointRadius + step * (font + kNameClearance)});
      places.push_back({cx, cy - kPointRadius - (step + 1) * (font + kNameClearance)});
    }
    std::pair<double, double> chosen = places.front();
    for (std::size_t p = 0; p < places.size(); ++p) {
      const Box box = text_box(places[p].first, places[p].second, points[i].name, font);
      bool clear = true;
      for (std::size_t t = 0; t < taken.size() && clear; ++t) {
        if (t == own_dots + i) continue;  // its own dot, which the name stands beside
        clear = !meet(box, taken[t]);
      }
      const bool in_canvas = box.left >= 0 && box.top >= 0 && box.right <= kCanvas && box.bottom <= kCanvas;
      if (clear && in_canvas) {
        chosen = places[p];
        break;
      }
    }
    taken.push_back(text_box(chosen.first, chosen.second, points[i].name, font));
    at.push_back(chosen);
  }
  return at;
}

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
  // The boxes of the chart's own texts, which the points' names keep off.
  std::vector<Box> texts;
  for (std::int32_t q = 1; q <= 4; ++q) {
    auto label = chart.quadrant_labels.find(q);
    if (label == chart.quadrant_labels.end() || label->second.empty()) continue;
    const Quadrant& at = quadrants[static_cast<std::size_t>(q - 1)];
    svg += upright_text(at.x + hw / 2, at.y + kPadding, "middle", kQuadrantLabelFont,
                        palette.text, label->second);
    texts.push_back(text_box(at.x + hw / 2, at.y + kPadding, label->second, kQuadrantLabelFont));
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
      Box box = text_box(left, y, axis.low, kAxisLabelFont);
      texts.push_back({left, box.top, left + (box.right - box.left), box.bottom});
    } else {
      svg += upright_text(left + hw / 2, y, "middle", kAxisLabelFont, palette.text, axis.low);
      svg += upright_text(left + hw + hw / 2, y, "middle", kAxisLabelFont, palette.text, axis.high);
      texts.push_back(text_box(left + hw / 2, y, axis.low, kAxisLabelFont));
      texts.push_back(text_box(left + hw + hw / 2, y, axis.high, kAxisLabelFont));
    }
  }
  if (chart.y_axis) {
    const Axis& axis = *chart.y_axis;
    double q = axis.high.empty() ? 0 : hh / 2;
    svg += placed_text(kPadding, top + h - q, kAxisLabelFont, palette.text, axis.low, true);
    if (!axis.high.empty()) {
      svg += placed_text(kPadding, top + hh - q, kAxisLabelFont, palette.text, axis.high, true);
    }
    // Turned upwards, they run along the left edge.
    for (const auto& [text, y] : {std::pair{axis.low, top + h - q}, {axis.high, top + hh - q}}) {
      if (text.empty()) continue;
      const Box upright = text_box(y, 0, text, kAxisLabelFont);
      texts.push_back({kPadding, upright.left, kPadding + kAxisLabelFont, upright.right});
    }
  }
  if (chart.title) {
    svg += upright_text(kCanvas / 2, kTitleY, "middle", kTitleFont, palette.text, *chart.title);
    texts.push_back(text_box(kCanvas / 2, kTitleY, *chart.title, kTitleFont));
  }
  std::vector<std::pair<double, double>> dots;
  for (const QuadrantPoint& point : chart.points) {
    dots.emplace_back(left + w * clamp_unit(point.x), top + h * (1 - clamp_unit(point.y)));
  }
  const std::vector<std::pair<double, double>> names = place_names(dots, chart.points, texts);
  for (std::size_t i = 0; i < chart.points.size(); ++i) {
    const auto [cx, cy] = dots[i];
    svg += "<circle cx=\"" + num1(cx) + "\" cy=\"" + num1(cy) + "\" r=\"" + num(kPointRadius) +
           "\" fill=\"" +
           palette.text + "\" stroke=\"" + palette.text + "\" stroke-width=\"0\"/>";
    svg += placed_text(names[i].first, names[i].second, kPointLabelFont, palette.text,
                       chart.points[i].name, false);
  }
  svg += "</svg>";
  return svg;
}

}  // namespace orvex::diagram::quadrant_chart
