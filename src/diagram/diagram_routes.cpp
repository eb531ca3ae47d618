/*
 * Maps a diagram's keyword to the function that renders it, through a table built at compile time
 * and one lookup that scans it. Several keywords may share a renderer, as the five C4 ones do, and
 * the renderer gets the body with its keyword line, so it can still tell them apart. The table's
 * size is written out and must grow with each new line: one line too many does not compile, while
 * one too few leaves a last entry with an empty keyword and a null renderer.
 */
#include "diagram/diagram_routes.h"

#include <array>

#include "diagram/charts/c4_diagram.h"
#include "diagram/charts/gantt_diagram.h"
#include "diagram/charts/gitgraph_diagram.h"
#include "diagram/charts/info_diagram.h"
#include "diagram/charts/journey_diagram.h"
#include "diagram/charts/kanban_diagram.h"
#include "diagram/charts/mindmap_diagram.h"
#include "diagram/charts/packet_diagram.h"
#include "diagram/charts/pie_diagram.h"
#include "diagram/charts/quadrant_chart.h"
#include "diagram/charts/radar_diagram.h"
#include "diagram/charts/sankey_diagram.h"
#include "diagram/charts/sequence_diagram.h"
#include "diagram/charts/timeline_diagram.h"
#include "diagram/charts/xychart_diagram.h"
#include "diagram/structural/block_diagram.h"
#include "diagram/structural/class_diagram.h"
#include "diagram/structural/er_diagram.h"
#include "diagram/structural/requirement_diagram.h"

namespace orvex::diagram {
namespace {

// One line per keyword. A renderer is plugged in by naming its function here; every kind keeps
// its parser, records and renderer in a namespace named after its header.
constexpr std::array<DiagramRoute, 23> kRoutes = {{
    {"classDiagram", class_diagram::render_class_diagram_to_svg},
    {"block-beta", block_diagram::render_block_diagram_to_svg},
    {"requirementDiagram", requirement_diagram::render_requirement_diagram_to_svg},
    {"erDiagram", er_diagram::render_er_diagram_to_svg},
    {"sequenceDiagram", sequence_diagram::render_sequence_diagram_to_svg},
    {"C4Context", c4_diagram::render_c4_diagram_to_svg},
    {"C4Container", c4_diagram::render_c4_diagram_to_svg},
    {"C4Component", c4_diagram::render_c4_diagram_to_svg},
    {"C4Dynamic", c4_diagram::render_c4_diagram_to_svg},
    {"C4Deployment", c4_diagram::render_c4_diagram_to_svg},
    {"gantt", gantt_diagram::render_gantt_diagram_to_svg},
    {"gitGraph", gitgraph_diagram::render_gitgraph_diagram_to_svg},
    {"journey", journey_diagram::render_journey_diagram_to_svg},
    {"kanban", kanban_diagram::render_kanban_diagram_to_svg},
    {"mindmap", mindmap_diagram::render_mindmap_to_svg},
    {"pie", pie_diagram::render_pie_diagram_to_svg},
    {"timeline", timeline_diagram::render_timeline_diagram_to_svg},
    {"quadrantChart", quadrant_chart::render_quadrant_chart_to_svg},
    {"radar-beta", radar_diagram::render_radar_diagram_to_svg},
    {"sankey-beta", sankey_diagram::render_sankey_diagram_to_svg},
    {"xychart-beta", xychart_diagram::render_xychart_diagram_to_svg},
    {"packet-beta", packet_diagram::render_packet_diagram_to_svg},
    {"info", info_diagram::render_info_diagram_to_svg},
}};

}  // namespace

// The route comes back by value, but its keyword views a string literal and its renderer is a
// plain function pointer, so the copy stays valid for the whole run.
std::optional<DiagramRoute> find_diagram_route(std::string_view keyword) {
  for (const DiagramRoute& route : kRoutes) {
    // The whole word must match: "pie" finds its route, while "Pie" or "pie " with a trailing
    // space runs through the table and finds nothing. Were a keyword listed twice, the earlier
    // line would win.
    if (route.keyword == keyword) return route;
  }
  return std::nullopt;
}

}  // namespace orvex::diagram
