// XY chart: line and bar series over a band axis of categories or a numeric axis, on a fixed
// 700 x 500 canvas. NaN is refused as a plot value, and NaN and infinities as an axis bound: they
// have no place on a chart, and letting them through would write "NaN" or "inf" coordinates. An
// infinite plot value (written, or too large for a double) is left out where it is drawn: a bar
// is not drawn, a line breaks there; a value left alone between breaks is drawn as a dot, a
// segment of no length under the line's round caps. Category labels that do not fit side by side
// with room between them shrink, down to 8 px; below that they turn to read upwards (the plot
// giving up the height they take), and where even turned ones would touch, the plot and the
// canvas widen until they do not: every category keeps its label. Where the plot is left too
// short for a value label at every tick, every second (third, ...) tick keeps one.
// The renderer entry calls it for the keyword "xychart-beta".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "diagram/theme.h"

namespace orvex::diagram::xychart_diagram {

struct Range {
  double min = 0, max = 0;
};

using Categories = std::vector<std::string>;

enum class PlotKind { Line, Bar };

struct XyChart {
  std::string title;
  std::string x_axis_title;
  std::string y_axis_title;
  std::vector<std::vector<double>> plots;
  std::vector<PlotKind> plot_kinds;  ///< each plot's kind, in the order of `plots`
  std::variant<std::monostate, Categories, Range> x_axis;  // absent, categories or range
  std::optional<Range> y_range;
};

/// Parses an XY chart. Throws a MermaidError parse error at the first bad line.
XyChart parse_xychart(std::string_view source);

/// Parses and draws an XY chart. Reads the background and text colours.
std::string render_xychart_diagram_to_svg(std::string_view text, const MermaidTheme& theme);

/// The tick rule of the numeric axes: about ten evenly spaced round values from `start` to
/// `stop` (steps of 1, 2 or 5 times a power of ten), descending when start > stop; one tick when
/// they are equal, none when either is not finite.
std::vector<double> d3_ticks(double start, double stop);

/// A tick label: a whole number when `value` lies within 1e-9 of one, else six decimals without
/// trailing zeros.
std::string format_tick(double value);

}  // namespace orvex::diagram::xychart_diagram
