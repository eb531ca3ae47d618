// Pie charts: labelled values drawn as slices of one circle, largest first, with a legend that
// keeps the declaration order; a slice of the whole is a full disc. The title stands on a line of
// its own or on the "pie" line after "title" (other words there are passed over). Palette and
// stylesheet are fixed. A percentage that would lie on one placed before it, or across the sides of a slice too thin to hold it, stands outside the
// pie, joined to its slice's rim by a leader, clear of the title, the legend and the other
// labels, or else nearer the rim or the centre; the view grows to hold it, and a title wider than
// the drawing. A title that would reach a legend taller than the pie, or keep thin slices at the
// top from their labels, moves up. The renderer entry calls it for the keyword "pie".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagram/theme.h"

namespace orvex::diagram::pie_diagram {

struct PieSlice {
  std::string label;
  double value = 0;
};

struct PieChart {
  std::optional<std::string> title;
  bool show_data = false;
  std::vector<PieSlice> slices;  ///< in declaration order
};

/// Parses a pie chart. Throws a MermaidError parse error at the first bad line, and at line 1 when
/// there is no slice or the total is not positive.
PieChart parse_pie_chart(std::string_view text);

/// Parses and draws a pie chart.
std::string render_pie_diagram_to_svg(std::string_view text);

/// The same for the renderer table, which hands every renderer a theme: a pie chart has fixed
/// colours, so the theme is not used.
std::string render_pie_diagram_to_svg(std::string_view text, const MermaidTheme& theme);

}  // namespace orvex::diagram::pie_diagram
