#include "diagram/render.h"

#include "diagram/diagram_routes.h"
#include "diagram/flowchart_parser.h"
#include "diagram/front_matter.h"
#include "diagram/layout_model.h"
#include "diagram/source_text.h"
#include "diagram/state_parser.h"
#include "diagram/svg_writer.h"
#include "diagram/unicode.h"

namespace orvex::diagram {

std::string_view first_diagram_type_token(std::string_view body) {
  for (std::string_view line : split_line_feeds(body)) {
    line = trim(line);
    if (line.empty() || is_comment(line)) continue;
    return first_word(line);
  }
  return {};
}

std::string render_mermaid_to_svg(std::string_view source, const MermaidTheme* theme) {
  // Ill-formed UTF-8 is read as U+FFFD, so that everything written out is well-formed text.
  std::string repaired;
  if (!is_valid_utf8(source)) {
    repaired = utf8_lossy(source);
    source = repaired;
  }
  ParsedMermaidSource parsed = parse_mermaid_frontmatter(source);
  MermaidTheme chosen =
      theme ? *theme : parsed.config.to_mermaid_theme().value_or(MermaidTheme::light());
  std::string_view keyword = first_diagram_type_token(parsed.body);

  if (keyword == "graph" || keyword == "flowchart") {
    FlowchartGraph graph = parse_mermaid(parsed.body);
    LayoutResult layout = compute_layout_with_config(graph, parsed.config);
    return render_with_config(layout, chosen, parsed.config);
  }
  if (keyword == "stateDiagram" || keyword == "stateDiagram-v2") {
    FlowchartGraph graph = parse_state_diagram(parsed.body);
    return render(compute_layout(graph), chosen);
  }
  if (std::optional<DiagramRoute> route = find_diagram_route(keyword)) {
    return route->renderer(parsed.body, chosen);
  }
  // Any other word, or no content line, goes to the flowchart parser with the default settings:
  // it checks the keyword again and so gives the one answer for text that is no known diagram
  // (unsupported for the keywords it names, else the missing-declaration parse error).
  FlowchartGraph graph = parse_mermaid(parsed.body);
  return render(compute_layout(graph), chosen);
}

}  // namespace orvex::diagram
