// Renderers of the chart and timeline kinds: timeline, user journey, mindmap, kanban board, XY
// chart, quadrant chart, Sankey diagram, radar chart and packet diagram. Each one parses its
// diagram text, lays it out with its own fixed geometry and writes one SVG document; the renderer
// entry (render.h) calls them through the keyword table (diagram_routes.h).
//
// Every function takes the diagram text after the front matter, keyword line included, so line
// numbers in errors count from that line. It returns the SVG text or throws orvex::Error carrying
// a parse error of MermaidError. The functions are pure and safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "diagram/theme.h"

namespace orvex::diagram {

/// "timeline": periods in a row with their events below, optional sections and title.
std::string render_timeline_diagram_to_svg(std::string_view text);

/// "journey": tasks with a face per score, grouped under sections, with an actor legend.
std::string render_journey_diagram_to_svg(std::string_view text);

/// "mindmap": the root in the middle, its children on a ring, deeper levels fanned out.
std::string render_mindmap_to_svg(std::string_view text);

/// "kanban": columns of cards with optional metadata. Reads the theme's text and border colours.
std::string render_kanban_diagram_to_svg(std::string_view text, const MermaidTheme& theme);

/// "xychart-beta": line series on a 700 x 500 chart. Reads the background and text colours.
std::string render_xychart_diagram_to_svg(std::string_view text, const MermaidTheme& theme);

/// "quadrantChart": points over four quadrants, 500 x 500. Reads the background.
std::string render_quadrant_chart_to_svg(std::string_view text, const MermaidTheme& theme);

/// "sankey-beta": flows between nodes in columns, 600 x 400. Reads the background.
std::string render_sankey_diagram_to_svg(std::string_view text, const MermaidTheme& theme);

/// "radar-beta": one smooth closed curve per series over the axes, 700 x 700. Reads the
/// background.
std::string render_radar_diagram_to_svg(std::string_view text, const MermaidTheme& theme);

/// "packet-beta": bit fields on a grid of 32 bits per row.
std::string render_packet_diagram_to_svg(std::string_view text);

// The renderer entry's form of the kinds with fixed colours: the theme is not read.
inline std::string render_timeline_diagram_to_svg(std::string_view text, const MermaidTheme&) {
  return render_timeline_diagram_to_svg(text);
}
inline std::string render_journey_diagram_to_svg(std::string_view text, const MermaidTheme&) {
  return render_journey_diagram_to_svg(text);
}
inline std::string render_mindmap_to_svg(std::string_view text, const MermaidTheme&) {
  return render_mindmap_to_svg(text);
}
inline std::string render_packet_diagram_to_svg(std::string_view text, const MermaidTheme&) {
  return render_packet_diagram_to_svg(text);
}

}  // namespace orvex::diagram
