#include "diagram/render.h"

#include "diagram/diagram_routes.h"
#include "diagram/flowchart_parser.h"
#include "diagram/front_matter.h"
#include "diagram/layout_model.h"
#include "diagram/mermaid_error.h"
#include "diagram/source_text.h"
#include "diagram/state_parser.h"
#include "diagram/svg_extent.h"
#include "diagram/svg_writer.h"
#include "diagram/unicode.h"

namespace orvex::diagram {

namespace {

// A flowchart or state diagram whose lines left nothing to draw (every line one the parser reads
// over) is refused rather than drawn as an empty picture.
void refuse_empty(const LayoutResult& layout) {
  if (layout.nodes.empty()) throw MermaidError::parse(1, "no nodes to draw").error();
}

}  // namespace

std::string_view first_diagram_type_token(std::string_view body) {
  const std::optional<std::string_view> line = first_content_line(body);
  return line ? first_word(*line) : std::string_view();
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
    refuse_empty(layout);
    return render_with_config(layout, chosen, parsed.config);
  }
  if (keyword == "stateDiagram" || keyword == "stateDiagram-v2") {
    FlowchartGraph graph = parse_state_diagram(parsed.body);
    LayoutResult layout = compute_layout(graph);
    refuse_empty(layout);
    return render(layout, chosen);
  }
  if (std::optional<DiagramRoute> route = find_diagram_route(keyword)) {
    // Every other kind places its texts by rules of its own: the view grows to hold whatever
    // reaches past the one it chose. The flowchart and state writer sizes its view to all it draws.
    return fit_view_to_drawing(route->renderer(parsed.body, chosen));
  }
  // Any other word, or no content line, goes to the flowchart parser with the default settings:
  // it checks the keyword again and so gives the one answer for text that is no known diagram
  // (unsupported for the keywords it names, else the missing-declaration parse error).
  FlowchartGraph graph = parse_mermaid(parsed.body);
  return render(compute_layout(graph), chosen);
}

}  // namespace orvex::diagram
