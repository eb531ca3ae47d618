#include "diagram/diagram_routes.h"

#include <array>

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
