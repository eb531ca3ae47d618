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

// Texts wider than their place wrap, their lines kLineShare of the font apart (the turned y-axis
// labels' lines as far apart across them).
constexpr double kLineShare = 1.2;

std::string upright_text(double x, double y, const char* anchor, double font_size,
                         const char* colour, const std::vector<std::string>& lines) {
  return "<text x=\"" + num1(x) + "\" y=\"" + num1(y) + "\" text-anchor=\"" + anchor +
         "\" dominant-baseline=\"hanging\" font-family=\"" + kFont + "\" font-size=\"" +
         num(font_size) + "\" fill=\"" + colour + "\">" +
         stacked_lines(lines, num1(x), num(kLineShare * font_size), Apostrophe::Named) + "</text>";
}

std::string placed_text(double x, double y, double font_size, const char* colour,
                        const std::vector<std::string>& lines, bool rotated) {
  return "<text x=\"0\" y=\"0\" text-anchor=\"middle\" dominant-baseline=\"hanging\" "
         "font-family=\"" +
         std::string(kFont) + "\" font-size=\"" + num(font_size) + "\" fill=\"" + colour +
         "\" transform=\"translate(" + num1(x) + ", " + num1(y) + ")" +
         (rotated ? " rotate(-90)" : "") + "\">" + stacked_lines(lines, "0", num(kLineShare * font_size), Apostrophe::Named) +
         "</text>";
}

std::string line_element(double x1, double y1, double x2, double y2, const char* colour,
                         double width) {
  return "<line x1=\"" + num1(x1) + "\" y1=\"" + num1(y1) + "\" x2=\"" + num1(x2) + "\" y2=\"" +
         num1(y2) + "\" stroke=\"" + colour + "\" stroke-width=\"" + num(width) + "\"/>";
}

// Values below 0 become 0 and above 1 become 1.
double clamp_unit(double v) { return v < 0 ? 0 : (v > 1 ? 1 : v); }

// Text boxes for placing point names: 0.6 of the font per column, from the hanging baseline
// down one font size a line; names keep kNameClearance from every other text and every dot. A
// name wider than kNameColumns columns wraps.
constexpr double kColumnShare = 0.6;
constexpr double kNameClearance = 1;
constexpr double kNameColumns = 24;

using Box = LabelBox;

bool meet(const Box& a, const Box& b) { return boxes_meet(a, b, kNameClearance); }

// The lines of a text that wraps where it is wider than `room`.
std::vector<std::string> lines_within(std::string_view text, double room, double font) {
  return fitted_lines(text, room, kColumnShare * font);
}

double lines_width(const std::vector<std::string>& lines, double font) {
  double widest = 0;
  for (const std::string& line : lines) widest = std::max(widest, display_width_units(line) * kColumnShare * font);
  return widest;
}

double lines_height(const std::vector<std::string>& lines, double font) {
  return font + kLineShare * font * static_cast<double>(lines.size() - 1);
}

// An upright text of these lines centred on x (anchor "middle") hanging from y.
Box text_box(double x, double y, const std::vector<std::string>& lines, double font) {
  const double w = lines_width(lines, font);
  return {x - w / 2, y, x + w / 2, y + lines_height(lines, font)};
}

// Where each point's name stands, centred (the translation of its text): under its dot, unless
// that lies on a dot, on a text of the chart or on a name placed before, past the canvas's edge,
// or nearer another dot than its own; then above the dot, right or left of it, diagonally beside it, or further below or
// above, whichever comes first clear of them all and inside the canvas; `further_round`, on rings
// further out round the dot after those. `clear` tells whether every name found such a place;
// where one does not, it stands under its dot.
std::vector<std::pair<double, double>> place_names(const std::vector<std::pair<double, double>>& dots,
                                                   const std::vector<std::vector<std::string>>& names,
                                                   std::vector<Box> taken, double canvas_width,
                                                   double canvas_height, bool& clear, bool further_round = false) {
  for (const auto& [cx, cy] : dots) {
    taken.push_back({cx - kPointRadius, cy - kPointRadius, cx + kPointRadius, cy + kPointRadius});
  }
  const std::size_t own_dots = taken.size() - dots.size();
  std::vector<std::pair<double, double>> at;
  clear = true;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto [cx, cy] = dots[i];
    const double font = kPointLabelFont;
    const double half = lines_width(names[i], font) / 2, tall = lines_height(names[i], font);
    const double side = kPointRadius + kNameClearance + half;
    const double step = tall + kNameClearance;
    std::vector<std::pair<double, double>> places = {
        {cx, cy + kPointRadius}, {cx, cy - kPointRadius - tall - kNameClearance},
        {cx + side, cy - tall / 2}, {cx - side, cy - tall / 2},
        {cx + half, cy + kPointRadius}, {cx - half, cy + kPointRadius},
        {cx + half, cy - kPointRadius - tall - kNameClearance}, {cx - half, cy - kPointRadius - tall - kNameClearance}};
    for (int further = 1; further <= 4; ++further) {
      places.push_back({cx, cy + kPointRadius + further * step});
      places.push_back({cx, cy - kPointRadius - kNameClearance - tall - further * step});
    }
    // Rings around the dot, a clearance further out each, sixteen places on each.
    for (int ring = 1; further_round && ring <= 8; ++ring) {
      const double rx = side + ring * kNameClearance * 2, ry = kPointRadius + tall / 2 + ring * step / 2;
      for (int k = 0; k < 16; ++k) {
        const double angle = k * M_PI / 8;
        places.push_back({cx + rx * std::cos(angle), cy + ry * std::sin(angle) - tall / 2});
      }
    }
    std::optional<std::pair<double, double>> chosen;
    auto distance = [](const Box& box, const std::pair<double, double>& dot) {
      return std::hypot(std::max({box.left - dot.first, 0.0, dot.first - box.right}),
                        std::max({box.top - dot.second, 0.0, dot.second - box.bottom}));
    };
    // Not nearer another dot than its own by a dot's radius, which a reader would take it for
    // (dots that lie on its own read as one mark with it); looking further round, among dots too
    // close for that, the first clear place where no such one is.
    for (const bool attributed : {true, false}) {
      if (!attributed && !further_round) break;
      for (const auto& place : places) {
        const Box box = text_box(place.first, place.second, names[i], font);
        bool free = box.left >= 0 && box.top >= 0 && box.right <= canvas_width && box.bottom <= canvas_height;
        for (std::size_t t = 0; t < taken.size() && free; ++t) {
          if (t == own_dots + i) continue;  // its own dot, which the name stands beside
          free = !meet(box, taken[t]);
        }
        const double own = distance(box, dots[i]);
        for (std::size_t d = 0; d < dots.size() && free && attributed; ++d) {
          const bool apart = std::hypot(dots[d].first - cx, dots[d].second - cy) >= 2 * kPointRadius;
          free = d == i || !apart || distance(box, dots[d]) >= own - kPointRadius;
        }
        if (free) {
          chosen = place;
          break;
        }
      }
      if (chosen) break;
    }
    if (!chosen) {
      clear = false;
      chosen = places.front();
    }
    taken.push_back(text_box(chosen->first, chosen->second, names[i], font));
    at.push_back(*chosen);
  }
  return at;
}

// How much larger the quadrant area grows, a step at a time, while some point's name finds no
// clear place: many or long names need more room than the 500 x 500 canvas has.
constexpr double kGrowthStep = 1.25;
constexpr double kMostGrowth = 4;

}  // namespace

std::string render_quadrant_chart_to_svg(std::string_view text, const MermaidTheme& theme) {
  QuadrantChart chart = parse_quadrant_chart(text);
  const std::string& background = theme.background;
  const bool dark = background.size() >= 2 &&
                    (background.starts_with("#0") || background.starts_with("#1"));
  const Palette& palette = dark ? kDark : kLight;

  // The names of the points, wrapped where they are long.
  std::vector<std::vector<std::string>> names;
  for (const QuadrantPoint& point : chart.points) {
    names.push_back(lines_within(point.name, kNameColumns * kColumnShare * kPointLabelFont, kPointLabelFont));
  }

  // The area at its plain size, then larger while some name finds no clear place. A title, axis
  // or quadrant label wider than its place wraps; the bands that hold them grow a line at a time
  // and the canvas with them.
  double growth = 1;
  while (true) {
    const double inner = kCanvas - 2 * kPadding;
    const double base_w = inner - (chart.y_axis ? kYAxisBand : 0);
    const double base_h = inner - (chart.x_axis ? kXAxisBand : 0) - (chart.title ? kTitleBand : 0);
    const double w = base_w * growth, h = base_h * growth;
    const double hw = w / 2, hh = h / 2;
    // The y axis's labels run along the left edge, each within its half of it.
    std::vector<std::string> y_low, y_high;
    if (chart.y_axis) {
      const double room = (chart.y_axis->high.empty() ? h : hh) - 2 * kPadding;
      y_low = lines_within(chart.y_axis->low, room, kAxisLabelFont);
      if (!chart.y_axis->high.empty()) y_high = lines_within(chart.y_axis->high, room, kAxisLabelFont);
    }
    const std::size_t y_lines = std::max<std::size_t>(chart.y_axis ? y_low.size() : 0, y_high.size());
    const double y_band = chart.y_axis ? kYAxisBand + kLineShare * kAxisLabelFont * static_cast<double>(y_lines - 1) : 0;
    const double canvas_w = w + 2 * kPadding + y_band;
    std::vector<std::string> title;
    if (chart.title) title = lines_within(*chart.title, canvas_w - 2 * kPadding, kTitleFont);
    const double title_band = chart.title ? kTitleBand + kLineShare * kTitleFont * static_cast<double>(title.size() - 1) : 0;
    std::vector<std::string> x_low, x_high;
    if (chart.x_axis) {
      const double room = (chart.x_axis->high.empty() ? w : hw) - 2 * kPadding;
      x_low = lines_within(chart.x_axis->low, room, kAxisLabelFont);
      if (!chart.x_axis->high.empty()) x_high = lines_within(chart.x_axis->high, room, kAxisLabelFont);
    }
    const std::size_t x_lines = std::max<std::size_t>(chart.x_axis ? x_low.size() : 0, x_high.size());
    const double x_band = chart.x_axis ? kXAxisBand + kLineShare * kAxisLabelFont * static_cast<double>(x_lines - 1) : 0;
    const double canvas_h = h + 2 * kPadding + title_band + x_band;
    const double left = kPadding + y_band;
    const double top = kPadding + title_band;
    struct Quadrant {
      double x, y;
    };
    const std::array<Quadrant, 4> quadrants = {{
        {left + hw, top}, {left, top}, {left, top + hh}, {left + hw, top + hh}}};

    std::string svg = "<svg xmlns=\"" + std::string(kSvgNamespace) +
                      "\" viewBox=\"0 0 " + num(canvas_w) + " " + num(canvas_h) + "\">";
    svg += "<rect x=\"0\" y=\"0\" width=\"" + num(canvas_w) + "\" height=\"" + num(canvas_h) +
           "\" fill=\"" + background + "\"/>";
    for (std::size_t q = 0; q < 4; ++q) {
      svg += "<rect x=\"" + num1(quadrants[q].x) + "\" y=\"" + num1(quadrants[q].y) +
             "\" width=\"" + num1(hw) + "\" height=\"" + num1(hh) + "\" fill=\"" +
             palette.quadrant_fills[q] + "\"/>";
    }
    std::vector<std::pair<double, double>> dots;
    for (const QuadrantPoint& point : chart.points) {
      dots.emplace_back(left + w * clamp_unit(point.x), top + h * (1 - clamp_unit(point.y)));
    }
    // The boxes of the chart's own texts, which the points' names keep off. A quadrant's label
    // stands at the top of its quadrant, or lower where a dot lies there.
    std::vector<Box> texts;
    for (std::int32_t q = 1; q <= 4; ++q) {
      auto label = chart.quadrant_labels.find(q);
      if (label == chart.quadrant_labels.end() || label->second.empty()) continue;
      const Quadrant& at = quadrants[static_cast<std::size_t>(q - 1)];
      const std::vector<std::string> lines = lines_within(label->second, hw - 2 * kPadding, kQuadrantLabelFont);
      const double tall = lines_height(lines, kQuadrantLabelFont);
      double y = at.y + kPadding;
      for (double down = y; down + tall <= at.y + hh - kPadding; down += kPointRadius) {
        const Box box = text_box(at.x + hw / 2, down, lines, kQuadrantLabelFont);
        const bool on_a_dot = std::any_of(dots.begin(), dots.end(), [&](const std::pair<double, double>& d) {
          return meet(box, {d.first - kPointRadius, d.second - kPointRadius, d.first + kPointRadius, d.second + kPointRadius});
        });
        if (!on_a_dot) {
          y = down;
          break;
        }
      }
      svg += upright_text(at.x + hw / 2, y, "middle", kQuadrantLabelFont, palette.text, lines);
      texts.push_back(text_box(at.x + hw / 2, y, lines, kQuadrantLabelFont));
    }
    svg += line_element(left - 1, top, left + w + 1, top, palette.border, 2);
    svg += line_element(left + w, top + 1, left + w, top + h - 1, palette.border, 2);
    svg += line_element(left - 1, top + h, left + w + 1, top + h, palette.border, 2);
    svg += line_element(left, top + 1, left, top + h - 1, palette.border, 2);
    svg += line_element(left + hw, top + 1, left + hw, top + h - 1, palette.border, 1);
    svg += line_element(left + 1, top + hh, left + w - 1, top + hh, palette.border, 1);
    if (chart.x_axis) {
      const Axis& axis = *chart.x_axis;
      const double y = top + h + kAxisLabelGap;
      if (axis.high.empty()) {
        svg += upright_text(left, y, "start", kAxisLabelFont, palette.text, x_low);
        const Box box = text_box(left, y, x_low, kAxisLabelFont);
        texts.push_back({left, box.top, left + (box.right - box.left), box.bottom});
      } else {
        svg += upright_text(left + hw / 2, y, "middle", kAxisLabelFont, palette.text, x_low);
        svg += upright_text(left + hw + hw / 2, y, "middle", kAxisLabelFont, palette.text, x_high);
        texts.push_back(text_box(left + hw / 2, y, x_low, kAxisLabelFont));
        texts.push_back(text_box(left + hw + hw / 2, y, x_high, kAxisLabelFont));
      }
    }
    if (chart.y_axis) {
      const Axis& axis = *chart.y_axis;
      const double q = axis.high.empty() ? 0 : hh / 2;
      svg += placed_text(kPadding, top + h - q, kAxisLabelFont, palette.text, y_low, true);
      if (!axis.high.empty()) {
        svg += placed_text(kPadding, top + hh - q, kAxisLabelFont, palette.text, y_high, true);
      }
      // Turned upwards, they run along the left edge.
      for (const auto& [lines, y] : {std::pair{&y_low, top + h - q}, {&y_high, top + hh - q}}) {
        if (lines->empty() || (lines->size() == 1 && lines->front().empty())) continue;
        const Box upright = text_box(y, 0, *lines, kAxisLabelFont);
        texts.push_back({kPadding, upright.left, kPadding + (upright.bottom - upright.top), upright.right});
      }
    }
    if (chart.title) {
      svg += upright_text(canvas_w / 2, kTitleY, "middle", kTitleFont, palette.text, title);
      texts.push_back(text_box(canvas_w / 2, kTitleY, title, kTitleFont));
    }
    bool clear = false;
    const bool last = growth * kGrowthStep > kMostGrowth + 1e-9;
    std::vector<std::pair<double, double>> at = place_names(dots, names, texts, canvas_w, canvas_h, clear);
    if (!clear && !last) {
      growth *= kGrowthStep;
      continue;
    }
    // At its largest the area still has names with no clear place beside their dots: they look
    // further round them.
    if (!clear) at = place_names(dots, names, texts, canvas_w, canvas_h, clear, true);
    for (std::size_t i = 0; i < chart.points.size(); ++i) {
      const auto [cx, cy] = dots[i];
      svg += "<circle cx=\"" + num1(cx) + "\" cy=\"" + num1(cy) + "\" r=\"" + num(kPointRadius) +
             "\" fill=\"" + palette.text + "\" stroke=\"" + palette.text + "\" stroke-width=\"0\"/>";
      svg += placed_text(at[i].first, at[i].second, kPointLabelFont, palette.text, names[i], false);
    }
    svg += "</svg>";
    return svg;
  }
}

}  // namespace orvex::diagram::quadrant_chart
