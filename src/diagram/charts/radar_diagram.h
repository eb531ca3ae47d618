// Radar chart: five graticule circles, one spoke and label per axis, one closed smooth curve per
// series whose length matches the axes, and a legend, on a fixed 700 x 700 canvas. An infinite
// curve value (written, or too large for a double) is refused, since the scale runs to the
// largest value; a value near the largest double is drawn to scale without overflowing. An axis
// label wider than 18 columns wraps, one that would lie on a label placed before it moves out
// along its spoke, and the legend moves right of the labels its rows would lie on.
// The renderer entry calls it for the keyword "radar-beta".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "diagram/theme.h"

namespace orvex::diagram::radar_diagram {

struct RadarCurve {
  std::string name;
  std::vector<double> values;
};

struct RadarDiagram {
  std::vector<std::string> axes;
  std::vector<RadarCurve> curves;
};

/// Parses a radar chart. Throws a MermaidError parse error at the first bad line, and at line 1
/// when there is no axis.
RadarDiagram parse_radar(std::string_view source);

/// Parses and draws a radar chart. Reads the background, and the colours of the curves after
/// the first.
std::string render_radar_diagram_to_svg(std::string_view text, const MermaidTheme& theme);

}  // namespace orvex::diagram::radar_diagram
