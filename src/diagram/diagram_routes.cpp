#include "diagram/diagram_routes.h"

#include <array>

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
    {"sequenceDiagram", nullptr},
    {"C4Context", nullptr},
    {"C4Container", nullptr},
    {"C4Component", nullptr},
    {"C4Dynamic", nullptr},
    {"C4Deployment", nullptr},
    {"gantt", nullptr},
    {"gitGraph", nullptr},
    {"journey", nullptr},
    {"kanban", nullptr},
    {"mindmap", nullptr},
    {"pie", nullptr},
    {"timeline", nullptr},
    {"quadrantChart", nullptr},
    {"radar-beta", nullptr},
    {"sankey-beta", nullptr},
    {"xychart-beta", nullptr},
    {"packet-beta", nullptr},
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
