// The diagram renderer entry: the text of one Mermaid diagram (front matter included) into one
// complete SVG document, in process and without a script engine. It reads the front matter,
// chooses the theme, and dispatches on the diagram keyword: flowcharts and state diagrams pass
// parser, layout and SVG writer here; other kinds go to their own renderers (diagram_routes.h).
// Text with no known keyword goes to the flowchart parser, which checks the keyword again and
// gives the one refusal for text that is no known diagram; a flowchart or state diagram without
// a node to draw is refused ("no nodes to draw").
// Re-entrant; nothing is shared between calls.
#pragma once

#include <string>
#include <string_view>

#include "diagram/theme.h"

namespace orvex::diagram {

/// Renders `source`. The theme, when given, wins over the front matter's; otherwise the front
/// matter's theme, else the light theme. Throws orvex::Error carrying the first MermaidError.
std::string render_mermaid_to_svg(std::string_view source, const MermaidTheme* theme = nullptr);

/// The diagram keyword: the first white-space-delimited word of the first line that, trimmed, is
/// neither empty nor a "%%" comment; empty when there is no such line.
std::string_view first_diagram_type_token(std::string_view body);

}  // namespace orvex::diagram
