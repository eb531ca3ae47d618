#include "diagram/charts/radar_diagram.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <numbers>
#include <string>
#include <vector>

#include "diagram/label_box.h"
#include "diagram/number_format.h"
#include "diagram/source_text.h"
#include "diagram/svg_text.h"
#include "diagram/text_width.h"
#include "diagram/unicode.h"

namespace orvex::diagram::radar_diagram {
namespace {

constexpr double kCanvas = 700;  // square; the chart's centre is its middle
constexpr double kRadius = 300;
constexpr int kGraticules = 5;   // circles at equal steps out to kRadius
constexpr double kLabelGap = 9;  // between a spoke's end and its label's box
constexpr double kSmoothing = 0.17;
// The legend: one row per curve from (kLegendX, kLegendY) relative to the centre.
constexpr double kLegendX = 262.5;
constexpr double kLegendY = -262.5;
constexpr double kLegendRow = 20;
constexpr double kLegendBox = 12;
constexpr double kLegendTextX = 16;
// Axis labels and legend names: their font size, the share of it one column of text is taken
// to be wide, and the margin kept beyond a text that reaches past the canvas.
constexpr double kFontSize = 12;
constexpr double kColumnWidth = 0.6;
constexpr double kTextMargin = 4;
constexpr const char* kCurveColour = "hsl(240, 100%, 76.2745098039%)";

std::string escape(std::string_view text) {
  return escape_xml(text, Apostrophe::Numeric);
}

}  // namespace

RadarDiagram parse_radar(std::string_view source) {
  std::vector<SourceLine> lines = declared_content_lines(source, "radar-beta");
  RadarDiagram diagram;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view t = lines[i].text;
    std::size_t number = lines[i].number;
    if (t.starts_with("axis ")) {
      diagram.axes.clear();
      for (std::string_view piece : split_trimmed(t.substr(5), ",")) {
        diagram.axes.emplace_back(piece);
      }
    } else if (t.starts_with("curve ")) {
      std::string_view rest = trim(t.substr(6));
      std::size_t open = rest.find('{');
      if (open == std::string_view::npos || !rest.ends_with("}") || open + 1 >= rest.size()) {
        fail_parse(number, "Invalid curve: " + std::string(rest));
      }
      RadarCurve curve;
      curve.name = std::string(trim(rest.substr(0, open)));
      std::string_view inner = trim(rest.substr(open + 1, rest.size() - 1 - (open + 1)));
      for (std::string_view piece : split_trimmed(inner, ",")) {
        std::optional<double> value = parse_decimal(piece, OutOfRange::Saturated);
        if (!value) fail_parse(number, "Invalid curve value: " + std::string(piece));
        // An infinity (written, or a number too large for a double) has no place on the scale,
        // which it would make infinite, drawing every curve at the centre and writing "inf" or
        // "NaN" into the paths.
        if (std::isinf(*value)) {
          fail_parse(number, "Invalid curve value: " + std::string(piece) + " (a curve value must be finite)");
        }
        curve.values.push_back(*value);
      }
      diagram.curves.push_back(std::move(curve));
    }
  }
  if (diagram.axes.empty()) fail_parse(1, "radar diagram requires at least one axis");
  return diagram;
}

namespace {

struct Point {
  double x, y;
};

double axis_angle(std::size_t i, std::size_t n) {
  return 2 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n) -
         std::numbers::pi / 2;
}

// The closed curve through the points, each segment a cubic whose control points follow the
// neighbours of its ends.
std::string curve_path(const std::vector<Point>& p) {
  const std::size_t n = p.size();
  std::string d = "M" + num(p[0].x) + "," + num(p[0].y);
  for (std::size_t j = 0; j < n; ++j) {
    const Point& here = p[j];
    const Point& next = p[(j + 1) % n];
    const Point& prev = p[(j + n - 1) % n];
    const Point& next2 = p[(j + 2) % n];
    Point c1{here.x + kSmoothing * (next.x - prev.x), here.y + kSmoothing * (next.y - prev.y)};
    Point c2{next.x - kSmoothing * (next2.x - here.x), next.y - kSmoothing * (next2.y - here.y)};
    d += " C" + num(c1.x) + "," + num(c1.y) + " " + num(c2.x) + "," + num(c2.y) + " " +
         num(next.x) + "," + num(next.y);
  }
  d += " Z";
  return d;
}

double text_width(const std::string& text) {
  return display_width_units(text) * kColumnWidth * kFontSize;
}

// Axis labels wider than kLabelColumns columns wrap, their lines kLineStep apart.
constexpr double kLabelColumns = 18;
constexpr double kLineStep = 1.2 * kFontSize;
// Labels keep kLabelClearance apart; one that would lie on a label placed before it moves out
// along its spoke kLabelStep at a time.
constexpr double kLabelClearance = 2;
constexpr double kLabelStep = 6;
constexpr int kMostLabelSteps = 60;

struct AxisLabel {
  std::vector<std::string> lines;
  Point centre;
  double width, height;
  LabelBox box() const {
    return {centre.x - width / 2, centre.y - height / 2, centre.x + width / 2, centre.y + height / 2};
  }
};

// Where each axis's label stands: beyond the end of its spoke by a gap and by as much of the
// text's box as lies along the spoke, so that the spoke never runs into the text; further out
// where that would lie on a label placed before it.
std::vector<AxisLabel> axis_labels(const RadarDiagram& diagram) {
  const std::size_t n = diagram.axes.size();
  std::vector<AxisLabel> labels;
  for (std::size_t i = 0; i < n; ++i) {
    AxisLabel label;
    label.lines = fitted_lines(diagram.axes[i], kLabelColumns * kColumnWidth * kFontSize, kColumnWidth * kFontSize);
    label.width = 0;
    for (const std::string& line : label.lines) label.width = std::max(label.width, text_width(line));
    label.height = kFontSize + kLineStep * static_cast<double>(label.lines.size() - 1);
    const double a = axis_angle(i, n);
    const double reach = std::fabs(std::cos(a)) * label.width / 2 + std::fabs(std::sin(a)) * label.height / 2;
    for (int step = 0; step <= kMostLabelSteps; ++step) {
      const double r = kRadius + kLabelGap + reach + kLabelStep * step;
      label.centre = {r * std::cos(a), r * std::sin(a)};
      const bool clear = std::none_of(labels.begin(), labels.end(), [&](const AxisLabel& other) {
        return boxes_meet(label.box(), other.box(), kLabelClearance);
      });
      if (clear) break;
    }
    labels.push_back(std::move(label));
  }
  return labels;
}

// The legend's left edge, relative to the centre: kLegendX, or right of every axis label that
// its rows would lie on.
double legend_x(const RadarDiagram& diagram, const std::vector<AxisLabel>& labels) {
  double x = kLegendX;
  const std::size_t n = diagram.axes.size();
  for (int round = 0; round < 8; ++round) {
    bool moved = false;
    for (std::size_t c = 0; c < diagram.curves.size(); ++c) {
      if (diagram.curves[c].values.size() != n) continue;
      const double y = kLegendY + kLegendRow * static_cast<double>(c);
      const LabelBox row{x, y, x + kLegendTextX + text_width(diagram.curves[c].name), y + kFontSize};
      for (const AxisLabel& label : labels) {
        const LabelBox box = label.box();
        if (boxes_meet(row, box, kLabelClearance)) {
          x = box.right + kLabelClearance + 1;
          moved = true;
        }
      }
    }
    if (!moved) break;
  }
  return x;
}

struct ViewBox {
  double x, y, width, height;
};

// The canvas, grown where an axis label or a legend name would reach past its edges: their
// widths are estimated, so each side keeps a margin, and the chart itself does not move.
ViewBox view_box(const RadarDiagram& diagram, const std::vector<AxisLabel>& labels, double legend_left) {
  const double half = kCanvas / 2;
  double left = -half, top = -half, right = half, bottom = half;
  auto widen = [&](double x0, double y0, double x1, double y1) {
    if (x0 < -half) left = std::min(left, x0 - kTextMargin);
    if (y0 < -half) top = std::min(top, y0 - kTextMargin);
    if (x1 > half) right = std::max(right, x1 + kTextMargin);
    if (y1 > half) bottom = std::max(bottom, y1 + kTextMargin);
  };
  const std::size_t n = diagram.axes.size();
  for (const AxisLabel& label : labels) {
    const LabelBox box = label.box();
    widen(box.left, box.top, box.right, box.bottom);
  }
  for (std::size_t c = 0; c < diagram.curves.size(); ++c) {
    if (diagram.curves[c].values.size() != n) continue;
    const double x = legend_left + kLegendTextX;
    const double y = kLegendY + kLegendRow * static_cast<double>(c);
    widen(x, y, x + text_width(diagram.curves[c].name), y + kFontSize);
  }
  return {left + half, top + half, right - left, bottom - top};
}

}  // namespace

std::string render_radar_diagram_to_svg(std::string_view text, const MermaidTheme& theme) {
  RadarDiagram diagram = parse_radar(text);
  const std::size_t n = diagram.axes.size();

  // The scale: the largest value of any curve, NaN ignored, at least 1.
  double scale = 1;
  for (const RadarCurve& curve : diagram.curves) {
    for (double v : curve.values) scale = std::fmax(scale, v);
  }

  const std::vector<AxisLabel> labels = axis_labels(diagram);
  const double legend_left = legend_x(diagram, labels);
  const ViewBox view = view_box(diagram, labels, legend_left);
  std::string svg = "<svg aria-roledescription=\"radar\" role=\"graphics-document document\" "
                    "height=\"" + num(view.height) + "\" viewBox=\"" + num(view.x) + " " +
                    num(view.y) + " " + num(view.width) + " " + num(view.height) + "\" xmlns=\"" +
                    std::string(kSvgNamespace) + "\" xmlns:xlink=\"" +
                    std::string(kXlinkNamespace) +
                    "\" width=\"" + num(view.width) + "\" id=\"my-svg\" style=\"background-color: " +
                    theme.background + ";\">";
  svg += "<style>#my-svg .radarAxisLine{stroke:#333333;stroke-width:2;}"
         "#my-svg .radarAxisLabel{dominant-baseline:middle;text-anchor:middle;font-size:12px;"
         "color:#333333;}"
         "#my-svg .radarGraticule{fill:#DEDEDE;fill-opacity:0.3;stroke:#DEDEDE;stroke-width:1;}"
         "#my-svg .radarLegendText{text-anchor:start;font-size:12px;dominant-baseline:hanging;}";
  // The labels are black, or the theme's text colour on a page black does not read on.
  const std::string_view ink = readable_against(theme.background, "black", theme.text_color);
  if (ink != "black") svg += "#my-svg .radarAxisLabel,#my-svg .radarLegendText{fill:" + std::string(ink) + ";}";
  // Every curve index in use gets its rules: the first its own fixed colour, the others the
  // theme's colours in turn, so that no curve is filled with the default black.
  const std::string theme_colours[] = {theme.primary_border_color, theme.cluster_border,
                                       theme.line_color, theme.cluster_background,
                                       theme.primary_color};
  for (std::size_t c = 0; c < std::max<std::size_t>(diagram.curves.size(), 1); ++c) {
    const std::string colour =
        c == 0 ? std::string(kCurveColour) : theme_colours[(c - 1) % std::size(theme_colours)];
    const std::string index = std::to_string(c);
    svg += "#my-svg .radarCurve-" + index + "{color:" + colour + ";fill:" + colour +
           ";fill-opacity:0.5;stroke:" + colour + ";stroke-width:2;}";
    svg += "#my-svg .radarLegendBox-" + index + "{fill:" + colour + ";fill-opacity:0.5;stroke:" +
           colour + ";}";
  }
  svg += "</style>";
  svg += "<g/><g transform=\"translate(" + num(kCanvas / 2) + ", " + num(kCanvas / 2) + ")\">";
  for (int i = 1; i <= kGraticules; ++i) {
    svg += "<circle class=\"radarGraticule\" r=\"" + num(kRadius * i / kGraticules) + "\"/>";
  }
  for (std::size_t i = 0; i < n; ++i) {
    double a = axis_angle(i, n);
    svg += "<line class=\"radarAxisLine\" y2=\"" + num(kRadius * std::sin(a)) + "\" x2=\"" +
           num(kRadius * std::cos(a)) + "\" y1=\"0\" x1=\"0\"/>";
    const AxisLabel& label = labels[i];
    const double first_y = label.centre.y - kLineStep * static_cast<double>(label.lines.size() - 1) / 2;
    svg += "<text class=\"radarAxisLabel\" y=\"" + num(first_y) + "\" x=\"" + num(label.centre.x) + "\">" +
           stacked_lines(label.lines, num(label.centre.x), num(kLineStep), Apostrophe::Numeric) + "</text>";
  }
  for (std::size_t c = 0; c < diagram.curves.size(); ++c) {
    const RadarCurve& curve = diagram.curves[c];
    if (curve.values.size() != n) continue;
    std::vector<Point> points;
    for (std::size_t j = 0; j < n; ++j) {
      const double v = std::fmin(std::fmax(curve.values[j], 0.0), scale);
      // A value near the largest double overflows when multiplied first.
      double r = v * kRadius / scale;
      if (!std::isfinite(r)) r = v / scale * kRadius;
      double a = axis_angle(j, n);
      points.push_back({r * std::cos(a), r * std::sin(a)});
    }
    std::string index = std::to_string(c);
    svg += "<path class=\"radarCurve-" + index + "\" d=\"" + curve_path(points) + "\"/>";
    svg += "<g transform=\"translate(" + num(legend_left) + ", " +
           num(kLegendRow * static_cast<double>(c) + kLegendY) +
           ")\"><rect class=\"radarLegendBox-" +
           index + "\" height=\"" + num(kLegendBox) + "\" width=\"" + num(kLegendBox) +
           "\"/><text class=\"radarLegendText\" y=\"0\" x=\"" + num(kLegendTextX) + "\">" +
           escape(curve.name) + "</text></g>";
  }
  svg += "<text y=\"" + num(-kCanvas / 2) + "\" x=\"0\" class=\"radarTitle\"></text></g></svg>";
  return svg;
}

}  // namespace orvex::diagram::radar_diagram
