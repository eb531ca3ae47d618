#include "diagram/diagram_routes.h"

#include <array>

#include "diagram/charts/c4_diagram.h"
#include "diagram/charts/gantt_diagram.h"
#include "diagram/charts/gitgraph_diagram.h"
#include "diagram/charts/info_diagram.h"
#include "diagram/charts/pie_diagram.h"
#include "diagram/charts/sequence_diagram.h"
#include "diagram/charts2/chart_renderers.h"
#include "diagram/structural/block_diagram.h"
#include "diagram/structural/class_diagram.h"
#include "diagram/structural/er_diagram.h"
#include "diagram/structural/requirement_diagram.h"

namespace orvex::diagram {
namespace {

// One line per keyword. A renderer is plugged in by naming its function here.
constexpr std::array<DiagramRoute, 23> kRoutes = {{
    {"classDiagram", class_diagram::render_class_diagram_to_svg},
    {"block-beta", block_diagram::render_block_diagram_to_svg},
    {"requirementDiagram", requirement_diagram::render_requirement_diagram_to_svg},
    {"erDiagram", er_diagram::render_er_diagram_to_svg},
    {"sequenceDiagram", render_sequence_diagram_to_svg},
    {"C4Context", render_c4_diagram_to_svg},
    {"C4Container", render_c4_diagram_to_svg},
    {"C4Component", render_c4_diagram_to_svg},
    {"C4Dynamic", render_c4_diagram_to_svg},
    {"C4Deployment", render_c4_diagram_to_svg},
    {"gantt", render_gantt_diagram_to_svg},
    {"gitGraph", render_gitgraph_diagram_to_svg},
    {"journey", render_journey_diagram_to_svg},
    {"kanban", render_kanban_diagram_to_svg},
    {"mindmap", render_mindmap_to_svg},
    {"pie", render_pie_diagram_to_svg},
    {"timeline", render_timeline_diagram_to_svg},
    {"quadrantChart", render_quadrant_chart_to_svg},
    {"radar-beta", render_radar_diagram_to_svg},
    {"sankey-beta", render_sankey_diagram_to_svg},
    {"xychart-beta", render_xychart_diagram_to_svg},
    {"packet-beta", render_packet_diagram_to_svg},
    {"info", render_info_diagram_to_svg},
}};

}  // namespace

std::optional<DiagramRoute> find_diagram_route(std::string_view keyword) {
  for (const DiagramRoute& route : kRoutes) {
    if (route.keyword == keyword) return route;
  }
  return std::nullopt;
}

}  // namespace orvex::diagram
