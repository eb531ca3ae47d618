// Sankey diagram: nodes in columns by their distance from the sources, bars scaled by flow,
// labels beside the bars and links drawn as gradient-stroked curves, on a 600 x 400 canvas. A
// column of more nodes than that height holds with their gaps makes the drawing taller, and no
// bar is thinner than a few units, so that every node and its flows show. Parsing, layout and writing are three separate steps. A flow must be a finite number:
// NaN or an infinity would turn every bar and band of the drawing into NaN. Node labels are drawn
// after the bands, each on an opaque box, on its bar's middle unless that would take the box past
// the top or the bottom of the canvas (a thin bar at an edge): then it moves in, and its
// neighbours in the column as far as they must. A gap between columns widens where a label (right of
// its bar, or left of it in the last column) would lie on the next column's bar or label or on a
// label of the column before, and the drawing grows to the right; where labels fit, the columns share the
// width evenly. A band that skips columns keeps room in each column it crosses, below that
// column's bars, and runs level through it, so that it passes through no bar. A node's value is
// labelled whole or at 15 significant digits at most, so that a sum of decimals reads as written.
// Bands blend with "multiply" on a light page and with "screen" on a dark one, where multiplying
// would leave them as dark as the page.
// The renderer entry calls it for the keyword "sankey-beta".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "diagram/theme.h"

namespace orvex::diagram::sankey_diagram {

struct SankeyLink {
  std::string source;
  std::string target;
  double value = 0;
};

struct SankeyDiagram {
  std::vector<std::string> nodes;  // first-appearance order
  std::vector<SankeyLink> links;
};

/// Parses a Sankey diagram. Throws a MermaidError parse error at the first bad line.
SankeyDiagram parse_sankey(std::string_view source);

/// Parses and draws a Sankey diagram. Reads the background.
std::string render_sankey_diagram_to_svg(std::string_view text, const MermaidTheme& theme);

}  // namespace orvex::diagram::sankey_diagram
