#include "diagram/diagram_routes.h"

#include <array>

#include "diagram/charts2/chart_renderers.h"

namespace orvex::diagram {
namespace {

// One line per keyword. A renderer is plugged in by naming its function here.
constexpr std::array<DiagramRoute, 23> kRoutes = {{
    {"classDiagram", nullptr},
    {"block-beta", nullptr},
    {"requirementDiagram", nullptr},
    {"erDiagram", nullptr},
    {"sequenceDiagram", nullptr},
    {"C4Context", nullptr},
    {"C4Container", nullptr},
    {"C4Component", nullptr},
    {"C4Dynamic", nullptr},
    {"C4Deployment", nullptr},
    {"gantt", nullptr},
    {"gitGraph", nullptr},
    {"journey", render_journey_diagram_to_svg},
    {"kanban", render_kanban_diagram_to_svg},
    {"mindmap", render_mindmap_to_svg},
    {"pie", nullptr},
    {"timeline", render_timeline_diagram_to_svg},
    {"quadrantChart", render_quadrant_chart_to_svg},
    {"radar-beta", render_radar_diagram_to_svg},
    {"sankey-beta", render_sankey_diagram_to_svg},
    {"xychart-beta", render_xychart_diagram_to_svg},
    {"packet-beta", render_packet_diagram_to_svg},
    {"info", nullptr},
}};

}  // namespace

std::optional<DiagramRoute> find_diagram_route(std::string_view keyword) {
  for (const DiagramRoute& route : kRoutes) {
    if (route.keyword == keyword) return route;
  }
  return std::nullopt;
}

}  // namespace orvex::diagram
