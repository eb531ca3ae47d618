// Quadrant chart: a square area split into four coloured quadrants with optional labels, axis
// end labels, a title and the data points as named dots, on a 500 x 500 canvas. A point
// coordinate of NaN is refused: the dot would have no place. A point's name (wrapped past 24
// columns) stands under its dot, unless it would lie there on a dot, one of the chart's texts or
// another name, past the canvas, or nearer another dot than its own: then above, beside,
// diagonally beside or further from its dot; where some name finds no such place, the area grows
// a quarter at a time (to four times) until every one does. A title, axis label or quadrant label wider than its place wraps, its band
// and the canvas growing a line at a time; a quadrant's label moves down off the dots under it.
// The renderer entry calls it for the keyword "quadrantChart".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagram/theme.h"

namespace orvex::diagram::quadrant_chart {

struct Axis {
  std::string low;
  std::string high;
};

struct QuadrantPoint {
  std::string name;
  double x = 0, y = 0;
};

struct QuadrantChart {
  std::optional<std::string> title;
  std::optional<Axis> x_axis;
  std::optional<Axis> y_axis;
  std::map<std::int32_t, std::string> quadrant_labels;
  std::vector<QuadrantPoint> points;
};

/// Parses a quadrant chart. Throws a MermaidError parse error at the first bad line.
QuadrantChart parse_quadrant_chart(std::string_view source);

/// Parses and draws a quadrant chart. Reads the background.
std::string render_quadrant_chart_to_svg(std::string_view text, const MermaidTheme& theme);

}  // namespace orvex::diagram::quadrant_chart
