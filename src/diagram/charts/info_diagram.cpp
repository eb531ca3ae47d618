/*
 * Checks the diagram keyword, then builds one SVG string from fixed pieces, with three theme
 * colours spliced in between them. The source text decides only whether the call succeeds; nothing
 * from it reaches the output.
 */
#include "diagram/charts/info_diagram.h"

#include "diagram/render.h"
#include "diagram/source_text.h"

namespace orvex::diagram::info_diagram {

std::string render_info_diagram_to_svg(std::string_view text, const MermaidTheme& theme) {
  if (first_diagram_type_token(text) != "info") {
    fail_parse(1, "Expected 'info' declaration");
  }
  // Only these exact lower-case spellings are shortened: "#ffffff" becomes "white", while
  // "#FFFFFF" is written as it stands.
  const std::string bg = theme.background == "#ffffff" ? "white" : theme.background;
  const std::string fg = theme.text_color == "#333333" ? "#333" : theme.text_color;
  const std::string& line = theme.line_color;
  std::string out;
  out +=
      "<svg aria-roledescription=\"info\" role=\"graphics-document document\" "
      "viewBox=\"0 0 400 150\" style=\"max-width: 400px; background-color: ";
  out += bg;
  out +=
      ";\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" xmlns=\"http://www.w3.org/2000/svg\" "
      "width=\"100%\" id=\"my-svg\">";
  // The selectors hang on the id "my-svg" set on the root element above, so the two must change
  // together.
  out +=
      "<style>#my-svg{font-family:\"trebuchet ms\",verdana,arial,sans-serif;font-size:16px;fill:";
  out += fg;
  // This piece begins by closing the fill declaration left open before the text colour.
  out +=
      ";}@keyframes edge-animation-frame{from{stroke-dashoffset:0;}}@keyframes dash{to{"
      "stroke-dashoffset:0;}}#my-svg .edge-animation-slow{stroke-dasharray:9,5!important;"
      "stroke-dashoffset:900;animation:dash 50s linear infinite;stroke-linecap:round;}"
      "#my-svg .edge-animation-fast{stroke-dasharray:9,5!important;stroke-dashoffset:900;"
      "animation:dash 20s linear infinite;stroke-linecap:round;}#my-svg .error-icon{"
      "fill:#552222;}#my-svg .error-text{fill:#552222;stroke:#552222;}#my-svg "
      ".edge-thickness-normal{stroke-width:1px;}#my-svg .edge-thickness-thick{"
      "stroke-width:3.5px;}#my-svg .edge-pattern-solid{stroke-dasharray:0;}#my-svg "
      ".edge-thickness-invisible{stroke-width:0;fill:none;}#my-svg .edge-pattern-dashed{"
      "stroke-dasharray:3;}#my-svg .edge-pattern-dotted{stroke-dasharray:2;}#my-svg .marker{"
      "fill:";
  // The line colour is used three times: marker fill, marker stroke and the cross marker's stroke.
  out += line;
  out += ";stroke:";
  out += line;
  out += ";}#my-svg .marker.cross{stroke:";
  out += line;
  out +=
      ";}#my-svg svg{font-family:\"trebuchet ms\",verdana,arial,sans-serif;font-size:16px;}"
      "#my-svg p{margin:0;}#my-svg :root{--mermaid-font-family:\"trebuchet ms\",verdana,"
      "arial,sans-serif;}</style>";
  // The text has no fill of its own and inherits the root's text colour; its anchor centres it on
  // x=100.
  out +=
      "<g/><g><text style=\"text-anchor: middle;\" font-size=\"32\" class=\"version\" y=\"40\" "
      "x=\"100\">v11.12.2</text></g></svg>";
  return out;
}

}  // namespace orvex::diagram::info_diagram
