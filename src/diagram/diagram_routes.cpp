#include "diagram/diagram_routes.h"

#include <array>

#include "diagram/charts/c4_diagram.h"
#include "diagram/charts/gantt_diagram.h"
#include "diagram/charts/gitgraph_diagram.h"
#include "diagram/charts/info_diagram.h"
#include "diagram/charts/pie_diagram.h"
#include "diagram/charts/sequence_diagram.h"

namespace orvex::diagram {
namespace {

// One line per keyword. A renderer is plugged in by naming its function here.
constexpr std::array<DiagramRoute, 23> kRoutes = {{
    {"classDiagram", nullptr},
    {"block-beta", nullptr},
    {"requirementDiagram", nullptr},
    {"erDiagram", nullptr},
    {"sequenceDiagram", render_sequence_diagram_to_svg},
    {"C4Context", render_c4_diagram_to_svg},
    {"C4Container", render_c4_diagram_to_svg},
    {"C4Component", render_c4_diagram_to_svg},
    {"C4Dynamic", render_c4_diagram_to_svg},
    {"C4Deployment", render_c4_diagram_to_svg},
    {"gantt", render_gantt_diagram_to_svg},
    {"gitGraph", render_gitgraph_diagram_to_svg},
    {"journey", nullptr},
    {"kanban", nullptr},
    {"mindmap", nullptr},
    {"pie", render_pie_diagram_to_svg},
    {"timeline", nullptr},
    {"quadrantChart", nullptr},
    {"radar-beta", nullptr},
    {"sankey-beta", nullptr},
    {"xychart-beta", nullptr},
    {"packet-beta", nullptr},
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
