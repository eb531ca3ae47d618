// The diagram kinds that have a renderer of their own, outside the flowchart and state pipeline:
// class, block, requirement and entity-relationship diagrams and the chart and timeline kinds.
// The renderer entry looks the diagram keyword up here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "diagram/theme.h"

namespace orvex::diagram {

/// Renders one diagram: `body` is the diagram text after the front matter (keyword line
/// included, so error line numbers count from it) and `theme` the chosen theme, which a renderer
/// may ignore. Returns the complete SVG document; throws orvex::Error carrying a MermaidError.
using DiagramRenderer = std::string (*)(std::string_view body, const MermaidTheme& theme);

struct DiagramRoute {
  std::string_view keyword;
  DiagramRenderer renderer;
};

/// The route of a keyword handled by a renderer of its own (exact, case-sensitive), or nothing
/// for the flowchart and state keywords and for unknown words.
std::optional<DiagramRoute> find_diagram_route(std::string_view keyword);

}  // namespace orvex::diagram
