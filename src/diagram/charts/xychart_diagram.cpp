#include "diagram/charts/xychart_diagram.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "diagram/number_format.h"
#include "diagram/source_text.h"
#include "diagram/svg_text.h"
#include "diagram/text_width.h"
#include "diagram/unicode.h"

namespace orvex::diagram::xychart_diagram {

std::vector<double> d3_ticks(double start, double stop) {
  if (!std::isfinite(start) || !std::isfinite(stop)) return {};
  if (start == stop) return {start};
  double lo = std::min(start, stop), hi = std::max(start, stop);
  double raw = std::abs(hi - lo) / 10;
  double power = std::pow(10.0, std::floor(std::log10(raw)));
  double error = raw / power;
  double step = power;
  if (error >= 7.0710678118654755) {
    step = power * 10;
  } else if (error >= 3.1622776601683795) {
    step = power * 5;
  } else if (error >= 1.4142135623730951) {
    step = power * 2;
  }
  if (!(step > 0) || !std::isfinite(step)) return {};
  double first = std::ceil(lo / step);
  double count = std::max(std::floor(hi / step) - first + 1, 0.0);
  std::vector<double> ticks;
  for (double i = 0; i < count; ++i) ticks.push_back(step * (first + i));
  if (start > stop) std::reverse(ticks.begin(), ticks.end());
  return ticks;
}

std::string format_tick(double value) {
  double nearest = std::round(value);
  if (std::abs(value - nearest) < 1e-9) return format_fixed(nearest + 0.0, 0);
  std::string text = format_fixed(value, 6);
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text;
}

namespace {

constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
constexpr std::array<const char*, 10> kPalette = {"#4e79a7", "#f28e2b", "#e15759", "#76b7b2",
                                                  "#59a14f", "#edc948", "#b07aa1", "#ff9da7",
                                                  "#9c755f", "#bab0ac"};

std::string escape(std::string_view text) {
  return escape_xml(text, Apostrophe::Numeric);
}

std::string_view unquote(std::string_view text) {
  text = trim(text);
  if (text.size() >= 2 && ((text.front() == '"' && text.back() == '"') ||
                           (text.front() == '\'' && text.back() == '\''))) {
    return text.substr(1, text.size() - 2);
  }
  return text;
}

// A plot value: NaN is refused like any other non-number; an infinity (written, or a number too
// large for a double) is read, and left out where the series is drawn.
std::optional<double> chart_number(std::string_view text) {
  std::optional<double> value = parse_decimal(text, OutOfRange::Saturated);
  if (value && std::isnan(*value)) return std::nullopt;
  return value;
}

// An axis bound must be finite: an axis has no place for an infinity.
std::optional<double> bound_number(std::string_view text) {
  std::optional<double> value = chart_number(text);
  if (value && !std::isfinite(*value)) return std::nullopt;
  return value;
}

// Where v lies between lo and hi, as a share of the way: the differences are taken on halves
// when a whole one would overflow (a range from -1e308 to 1e308).
double share_of(double v, double lo, double hi) {
  double offset = v - lo, span = hi - lo;
  if (!std::isfinite(offset) || !std::isfinite(span)) {
    offset = v / 2 - lo / 2;
    span = hi / 2 - lo / 2;
  }
  return offset / span;
}

struct LabeledRange {
  std::string label;
  Range range;
};

LabeledRange parse_labeled_range(std::string_view text, std::size_t line) {
  std::size_t arrow = text.find("-->");
  std::string_view max_text = trim(text.substr(arrow + 3));
  std::optional<double> max = bound_number(max_text);
  if (!max) fail_parse(line, "Invalid axis max: " + std::string(max_text));
  std::string_view before = trim(text.substr(0, arrow));
  // Split at the last white-space character.
  std::size_t split = std::string_view::npos, split_length = 0;
  for (std::size_t pos = 0; pos < before.size();) {
    Utf8Unit unit = decode_utf8(before, pos);
    if (is_white_space(unit.scalar)) split = pos, split_length = unit.length;
    pos += unit.length;
  }
  LabeledRange result;
  std::string_view min_text = before;
  if (split != std::string_view::npos) {
    result.label = std::string(unquote(trim(before.substr(0, split))));
    min_text = trim(before.substr(split + split_length));
  }
  std::optional<double> min = bound_number(min_text);
  if (!min) fail_parse(line, "Invalid axis min: " + std::string(min_text));
  result.range = {*min, *max};
  return result;
}

Categories parse_category_list(std::string_view text) {
  std::vector<std::string> raw;
  std::string item;
  char quote = 0;
  for (char c : text) {
    if (quote != 0) {
      item += c;
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
      item += c;
    } else if (c == ',') {
      raw.push_back(std::move(item));
      item.clear();
    } else {
      item += c;
    }
  }
  raw.push_back(std::move(item));
  Categories categories;
  for (const std::string& piece : raw) {
    std::string_view value = unquote(piece);
    if (!value.empty()) categories.emplace_back(value);
  }
  return categories;
}

}  // namespace

namespace {

// The length of the series keyword ("line" or "bar") that begins the line, when it stands alone
// or before "[" or white space; 0 for any other line.
std::size_t series_keyword(std::string_view t) {
  for (std::string_view word : {std::string_view("line"), std::string_view("bar")}) {
    if (!t.starts_with(word)) continue;
    if (t.size() == word.size() || t[word.size()] == '[' ||
        is_white_space(decode_utf8(t, word.size()).scalar)) {
      return word.size();
    }
  }
  return 0;
}

}  // namespace

XyChart parse_xychart(std::string_view source) {
  std::vector<SourceLine> lines = declared_content_lines(source, "xychart-beta");
  XyChart chart;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view t = lines[i].text;
    std::size_t number = lines[i].number;
    if (t.starts_with("title ")) {
      chart.title = std::string(unquote(t.substr(6)));
    } else if (t.starts_with("x-axis ")) {
      std::string_view rest = trim(t.substr(7));
      std::size_t open = rest.find('[');
      if (open != std::string_view::npos) {
        std::size_t close = rest.rfind(']');
        if (close == std::string_view::npos || close < open) {
          fail_parse(number, "Invalid x-axis categories: " + std::string(rest));
        }
        chart.x_axis_title = std::string(unquote(trim(rest.substr(0, open))));
        chart.x_axis = parse_category_list(rest.substr(open + 1, close - open - 1));
      } else if (rest.find("-->") != std::string_view::npos) {
        LabeledRange range = parse_labeled_range(rest, number);
        chart.x_axis_title = range.label;
        chart.x_axis = range.range;
      } else {
        chart.x_axis_title = std::string(unquote(rest));
        chart.x_axis = Categories{};
      }
    } else if (t.starts_with("y-axis ")) {
      std::string_view rest = trim(t.substr(7));
      if (rest.find("-->") != std::string_view::npos) {
        LabeledRange range = parse_labeled_range(rest, number);
        chart.y_axis_title = range.label;
        chart.y_range = range.range;
      } else {
        chart.y_axis_title = std::string(unquote(rest));
      }
    } else if (const std::size_t word = series_keyword(t)) {
      // A series: "line" drawn as a line through its points, "bar" as bars standing on the axis.
      std::string_view rest = trim(t.substr(word));
      std::size_t open = rest.find('[');
      std::size_t close = rest.rfind(']');
      if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
        fail_parse(number, "Invalid plot data: " + std::string(rest));
      }
      std::vector<double> values;
      for (std::string_view piece :
           split_trimmed(rest.substr(open + 1, close - open - 1), ",")) {
        std::optional<double> value = chart_number(piece);
        if (!value) fail_parse(number, "Invalid plot value: " + std::string(piece));
        values.push_back(*value);
      }
      chart.plots.push_back(std::move(values));
      chart.plot_kinds.push_back(word == 3 ? PlotKind::Bar : PlotKind::Line);
    }
  }
  bool any_value = std::any_of(chart.plots.begin(), chart.plots.end(),
                               [](const std::vector<double>& plot) { return !plot.empty(); });
  if (!any_value) fail_parse(1, "xychart requires at least one plot");
  return chart;
}

namespace {

// Geometry of the fixed canvas. Tick labels are kLabelFont high and a character is
// kCharWidth of the font size wide; ticks are kTickLength long, kTickGap off the axis line.
constexpr double kWidth = 700;
constexpr double kHeight = 500;
constexpr double kLabelFont = 14;
constexpr double kMinLabelFont = 8;
constexpr double kCharWidth = 0.525;
constexpr double kTickGap = 2;
constexpr double kTickLength = 5;
constexpr double kLabelGap = 10;     // between tick labels and the tick marks' outer end
constexpr double kTitleBand = 43;    // chart title
constexpr double kAxisTitleBand = 28;
constexpr double kRightMargin = 12;
constexpr double kTitleFont = 20;
constexpr double kAxisTitleFont = 16;

double label_width(std::string_view text) {
  return display_width_units(text) * kLabelFont * kCharWidth;
}

struct XAxisLayout {
  bool band = false;
  double start = 0;  // band: the plot's left edge; linear: left end of the inset range
  double span = 0;   // band: the band width; linear: right end of the inset range
  std::vector<double> tick_positions;
  std::vector<std::string> labels;
  double font_size = kLabelFont;
  bool turned = false;          // the labels read upwards, each ending at its tick
};

// Category labels that do not fit side by side. Each keeps kCategoryClearance from the next: at
// the size that fills 0.95 of a band when that leaves the clearance, else at the size that leaves
// it. Below kMinLabelFont they turn to read upwards, one font height and the clearance a band, as
// large as that and kTurnedReach allow (the plot is wide enough for kMinLabelFont: see
// plot_width_for).
constexpr double kCategoryClearance = 3;
constexpr double kTurnedReach = 120;

void fit_category_labels(XAxisLayout& axis, double widest_columns) {
  if (axis.labels.empty() || widest_columns <= 0) return;
  const double band = axis.span;
  const double per_point = widest_columns * kCharWidth;  // a label's width for each pixel of font
  const double filling = std::min((band * 0.95) / per_point, kLabelFont);
  if (filling >= kMinLabelFont && band - per_point * filling >= kCategoryClearance) {
    axis.font_size = filling;
    return;
  }
  const double clear = std::min((band - kCategoryClearance) / per_point, kLabelFont);
  if (clear >= kMinLabelFont) {
    axis.font_size = clear;
    return;
  }
  axis.turned = true;
  axis.font_size = std::max(std::min({kLabelFont, band - kCategoryClearance, kTurnedReach / per_point}), kMinLabelFont);
}

// The plot's width: what the canvas leaves beside the y axis, or, where there are more points
// than that gives turned labels of kMinLabelFont room for, as wide as they need; the canvas
// widens with it, so that every category keeps its label.
double plot_width_for(const XyChart& chart, double left, std::size_t max_points) {
  const double fixed = std::max(kWidth - left - kRightMargin, 1.0);
  const Categories* categories = std::get_if<Categories>(&chart.x_axis);
  if (!categories) return fixed;
  const double n = static_cast<double>(std::max(max_points, categories->size()));
  return std::max(fixed, n * (kMinLabelFont + kCategoryClearance));
}

// The height the x labels take below the ticks: a line of them, or the longest turned one, for
// which kTurnedColumn of the font a column is kept, a little more than the estimate of a width,
// so that a wider font still ends inside the canvas.
constexpr double kTurnedColumn = 0.6;

double label_rows(const XAxisLayout& axis) {
  if (!axis.turned) return std::round(axis.font_size * 1.15);
  double widest = 0;
  for (const std::string& label : axis.labels) widest = std::max(widest, display_width_units(label));
  return std::ceil(widest * kTurnedColumn * axis.font_size);
}

XAxisLayout layout_x_axis(const XyChart& chart, double left, double plot_width,
                          std::size_t max_points) {
  XAxisLayout axis;
  if (const Categories* categories = std::get_if<Categories>(&chart.x_axis)) {
    axis.band = true;
    double n = static_cast<double>(std::max({max_points, categories->size(), std::size_t{1}}));
    double band = plot_width / n;
    axis.start = left;
    axis.span = band;
    double widest = 0;
    for (std::size_t i = 0; i < categories->size(); ++i) {
      axis.tick_positions.push_back(left + band * (static_cast<double>(i) + 0.5));
      axis.labels.push_back((*categories)[i]);
      widest = std::max(widest, display_width_units((*categories)[i]));
    }
    fit_category_labels(axis, widest);
    return axis;
  }
  Range range;
  if (const Range* given = std::get_if<Range>(&chart.x_axis)) range = *given;
  std::vector<double> ticks = d3_ticks(range.min, range.max);
  double widest = 0;
  for (double tick : ticks) {
    axis.labels.push_back(format_tick(tick));
    widest = std::max(widest, label_width(axis.labels.back()));
  }
  double inset = std::min(widest * 0.5, plot_width * 0.2);
  axis.start = left + inset;
  axis.span = left + plot_width - inset;
  for (double tick : ticks) {
    if (std::abs(range.max - range.min) < kEpsilon) {
      axis.tick_positions.push_back(axis.start);
    } else {
      axis.tick_positions.push_back(axis.start + share_of(tick, range.min, range.max) * (axis.span - axis.start));
    }
  }
  return axis;
}

// A path 2 wide; round caps draw a segment of no length as a dot.
std::string path_element(const std::string& colour, const std::string& d, bool round_caps = false) {
  return "<path stroke-width=\"2\" stroke=\"" + colour + "\" fill=\"none\" " +
         (round_caps ? "stroke-linecap=\"round\" " : "") + "d=\"" + d + "\"/>";
}

std::string line_path(const std::string& colour, double x1, double y1, double x2, double y2) {
  return path_element(colour, "M " + num(x1) + "," + num(y1) + " L " + num(x2) + "," + num(y2));
}

struct TextStyle {
  double angle;
  const char* anchor;
  const char* baseline;
  double font_size;
};

std::string text_element(double x, double y, const TextStyle& style, const std::string& colour,
                         std::string_view text) {
  return "<text transform=\"translate(" + num(x) + ", " + num(y) + ") rotate(" +
         num(style.angle) + ")\" text-anchor=\"" + style.anchor + "\" dominant-baseline=\"" +
         style.baseline + "\" font-size=\"" + num(style.font_size) + "\" fill=\"" + colour +
         "\" y=\"0\" x=\"0\">" + escape(text) + "</text>";
}

}  // namespace

std::string render_xychart_diagram_to_svg(std::string_view text, const MermaidTheme& theme) {
  XyChart chart = parse_xychart(text);
  const std::string& colour = theme.text_color;
  const std::string& background = theme.background;

  Range y_range;
  if (chart.y_range) {
    y_range = *chart.y_range;
  } else {
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    // Over the values that are drawn: an infinite one is left out of its series.
    for (const std::vector<double>& plot : chart.plots) {
      for (double v : plot) {
        if (std::isfinite(v)) lo = std::min(lo, v), hi = std::max(hi, v);
      }
    }
    // Bars measure from zero: the range then reaches it.
    if (std::find(chart.plot_kinds.begin(), chart.plot_kinds.end(), PlotKind::Bar) != chart.plot_kinds.end()) {
      lo = std::min(lo, 0.0);
      hi = std::max(hi, 0.0);
    }
    if (std::isfinite(lo) && std::isfinite(hi)) {
      y_range = hi - lo < kEpsilon ? Range{lo - 1, hi + 1} : Range{lo, hi};
    }
  }
  std::vector<double> y_ticks = d3_ticks(y_range.min, y_range.max);
  std::vector<std::string> y_labels;
  double y_label_width = 0;
  for (double tick : y_ticks) {
    y_labels.push_back(format_tick(tick));
    y_label_width = std::max(y_label_width, label_width(y_labels.back()));
  }
  y_label_width = y_label_width + kLabelGap + (kTickGap + kTickLength);

  const double title_height = chart.title.empty() ? 0 : kTitleBand;
  const double y_title_width = chart.y_axis_title.empty() ? 0 : kAxisTitleBand;
  const double x_title_height = chart.x_axis_title.empty() ? 0 : kAxisTitleBand;
  const double left = y_label_width + y_title_width;
  std::size_t max_points = 0;
  for (const std::vector<double>& plot : chart.plots) {
    max_points = std::max(max_points, plot.size());
  }
  const double plot_width = plot_width_for(chart, left, max_points);
  const double width = std::max(kWidth, left + plot_width + kRightMargin);
  XAxisLayout x_axis = layout_x_axis(chart, left, plot_width, max_points);

  const double plot_height =
      std::max(kHeight - title_height -
                   (x_title_height + label_rows(x_axis) + kLabelGap + (kTickGap + kTickLength)),
               1.0);
  const double y_inset = std::min(plot_height * 0.2, 8.0);
  const double y_top = title_height + y_inset;
  const double y_bottom = title_height + plot_height - y_inset;
  auto map_y = [&](double v) {
    if (std::abs(y_range.max - y_range.min) < kEpsilon) return y_bottom;
    return y_bottom + share_of(v, y_range.min, y_range.max) * (y_top - y_bottom);
  };
  auto point_x = [&](std::size_t i) {
    double index = static_cast<double>(i);
    if (x_axis.band) return left + (index + 0.5) * x_axis.span;
    if (max_points <= 1) return x_axis.start;
    return x_axis.start +
           index / (static_cast<double>(max_points) - 1) * (x_axis.span - x_axis.start);
  };
  const double bottom = title_height + plot_height;

  std::string svg = "<svg aria-roledescription=\"xychart\" role=\"graphics-document document\" "
                    "viewBox=\"0 0 " + num(width) + " " + num(kHeight) + "\" style=\"max-width: " +
                    num(width) + "px; background-color: " +
                    background + ";\" xmlns=\"" + std::string(kSvgNamespace) +
                    "\" xmlns:xlink=\"" + std::string(kXlinkNamespace) +
                    "\" width=\"100%\" id=\"my-svg\">";
  svg += "<g/><g class=\"main\">";
  svg += "<rect fill=\"" + background + "\" class=\"background\" height=\"" + num(kHeight) +
         "\" width=\"" + num(width) + "\"/>";
  if (!chart.title.empty()) {
    svg += "<g class=\"chart-title\">" +
           text_element(width / 2, title_height * 0.5, {0, "middle", "middle", kTitleFont}, colour,
                        chart.title) +
           "</g>";
  }
  svg += "<g class=\"plot\">";
  // Bars first, side by side in each point's share of the axis (four fifths of it), from zero (or
  // the nearer end of the range) to their value; the lines over them.
  std::size_t bar_series = 0;
  for (PlotKind kind : chart.plot_kinds) bar_series += kind == PlotKind::Bar ? 1 : 0;
  const double share = x_axis.band ? x_axis.span
                       : max_points > 1 ? (x_axis.span - x_axis.start) / (static_cast<double>(max_points) - 1)
                                        : plot_width;
  const double bar_width = bar_series > 0 ? share * 0.8 / static_cast<double>(bar_series) : 0;
  const double baseline = map_y(std::clamp(0.0, std::min(y_range.min, y_range.max), std::max(y_range.min, y_range.max)));
  std::size_t bar_index = 0;
  for (std::size_t s = 0; s < chart.plots.size(); ++s) {
    if (chart.plot_kinds[s] != PlotKind::Bar) continue;
    const std::vector<double>& plot = chart.plots[s];
    const double offset = (static_cast<double>(bar_index++) - static_cast<double>(bar_series) / 2) * bar_width;
    if (plot.empty()) continue;
    svg += "<g class=\"bar-plot-" + std::to_string(s) + "\">";
    for (std::size_t i = 0; i < plot.size(); ++i) {
      if (!std::isfinite(plot[i])) continue;
      const double end = std::clamp(map_y(plot[i]), title_height, bottom);
      svg += "<rect x=\"" + num(point_x(i) + offset) + "\" y=\"" + num(std::min(end, baseline)) +
             "\" width=\"" + num(bar_width) + "\" height=\"" + num(std::abs(baseline - end)) +
             "\" fill=\"" + kPalette[s % kPalette.size()] + "\"/>";
    }
    svg += "</g>";
  }
  for (std::size_t s = 0; s < chart.plots.size(); ++s) {
    const std::vector<double>& plot = chart.plots[s];
    if (plot.empty() || chart.plot_kinds[s] != PlotKind::Line) continue;
    // An infinite value is left out: the line breaks there and goes on from the next point. A
    // point with no neighbour on its piece is a segment of no length, which the round caps draw
    // as a dot the width of the line.
    std::string d;
    bool broken = true;
    std::string lone;  // the piece's only point so far
    for (std::size_t i = 0; i < plot.size(); ++i) {
      if (!std::isfinite(plot[i])) {
        if (!lone.empty()) d += "L" + lone;
        lone.clear();
        broken = true;
        continue;
      }
      const std::string point = num(point_x(i)) + "," + num(map_y(plot[i]));
      d += (broken ? "M" : "L") + point;
      lone = broken ? point : std::string();
      broken = false;
    }
    if (!lone.empty()) d += "L" + lone;
    if (d.empty()) continue;
    svg += "<g class=\"line-plot-" + std::to_string(s) + "\">" +
           path_element(kPalette[s % kPalette.size()], d, /*round_caps=*/true) + "</g>";
  }
  svg += "</g>";

  svg += "<g class=\"bottom-axis\"><g class=\"axis-line\">" +
         line_path(colour, left, bottom + 1, left + plot_width, bottom + 1) + "</g>";
  svg += "<g class=\"label\">";
  const TextStyle x_label_style = x_axis.turned ? TextStyle{-90, "end", "middle", x_axis.font_size}
                                                : TextStyle{0, "middle", "text-before-edge", x_axis.font_size};
  for (std::size_t i = 0; i < x_axis.tick_positions.size() && i < x_axis.labels.size(); ++i) {
    svg += text_element(x_axis.tick_positions[i], bottom + (kLabelGap + kTickGap), x_label_style, colour,
                        x_axis.labels[i]);
  }
  svg += "</g><g class=\"ticks\">";
  for (double x : x_axis.tick_positions) {
    svg += line_path(colour, x, bottom + kTickGap, x, bottom + (kTickGap + kTickLength));
  }
  svg += "</g></g>";

  svg += "<g class=\"left-axis\"><g class=\"axisl-line\">" +
         line_path(colour, left - 1, title_height, left - 1, bottom) + "</g>";
  svg += "<g class=\"label\">";
  // Where the plot is too short for a label at every tick, every second (third, ...) keeps one.
  std::size_t y_label_every = 1;
  if (y_ticks.size() > 1) {
    const double spacing = std::abs(map_y(y_ticks[1]) - map_y(y_ticks[0]));
    while (spacing * static_cast<double>(y_label_every) < kLabelFont + kCategoryClearance &&
           y_label_every < y_ticks.size()) {
      ++y_label_every;
    }
  }
  for (std::size_t i = 0; i < y_ticks.size(); i += y_label_every) {
    svg += text_element(left - (kLabelGap + kTickGap), map_y(y_ticks[i]),
                        {0, "end", "middle", kLabelFont}, colour,
                        y_labels[i]);
  }
  svg += "</g><g class=\"ticks\">";
  for (double tick : y_ticks) {
    double y = map_y(tick);
    svg += line_path(colour, left - kTickGap, y, left - (kTickGap + kTickLength), y);
  }
  svg += "</g></g>";

  if (!chart.x_axis_title.empty()) {
    svg += "<g class=\"x-axis-title\">" +
           text_element(left + plot_width * 0.5, kHeight - x_title_height * 0.5,
                        {0, "middle", "middle", kAxisTitleFont}, colour, chart.x_axis_title) +
           "</g>";
  }
  if (!chart.y_axis_title.empty()) {
    svg += "<g class=\"y-axis-title\">" +
           text_element(y_title_width * 0.5, title_height + plot_height * 0.5,
                        {-90, "middle", "middle", kAxisTitleFont}, colour, chart.y_axis_title) +
           "</g>";
  }
  svg += "</g><g class=\"mermaid-tmp-group\"/></svg>";
  return svg;
}

}  // namespace orvex::diagram::xychart_diagram
