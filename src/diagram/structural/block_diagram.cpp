#include "diagram/structural/block_diagram.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <utf8proc.h>

#include "diagram/mermaid_error.h"
#include "diagram/number_format.h"
#include "diagram/source_text.h"
#include "diagram/structural/structural_common.h"
#include "diagram/text_width.h"
#include "diagram/unicode.h"

namespace orvex::diagram::block_diagram {
namespace {

using structural::Bounds;
using structural::escape_xml_named;
using structural::XY;

/// Unicode lower case, one character at a time (U+0130 becomes "i" with a combining dot above).
std::string lower_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    Utf8Unit unit = decode_utf8(text, pos);
    pos += unit.length;
    if (unit.scalar == U'\u0130') {
      out += "i\u0307";
      continue;
    }
    append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(unit.scalar))));
  }
  return out;
}

void register_block(BlockDiagram& diagram, std::pair<std::string, std::string> block) {
  auto [it, inserted] = diagram.labels.try_emplace(block.first, block.second);
  if (inserted) {
    diagram.order.push_back(std::move(block.first));
  } else if (block.second != block.first) {
    it->second = std::move(block.second);
  }
}

/// The point where the segment from the box centre `a` towards `m` leaves the box; the middle of
/// the right side when `m` is the centre.
XY box_exit(XY a, XY m, double half_width, double half_height) {
  const XY right_middle{a.x + half_width, a.y};
  const double dx = m.x - a.x;
  const double dy = m.y - a.y;
  if (std::abs(dx) < 1e-9 && std::abs(dy) < 1e-9) return right_middle;
  if (std::abs(dx) > 1e-9) {
    const double y = a.y + dy * half_width / std::abs(dx);
    if (std::abs(y - a.y) <= half_height + 1e-9) {
      return {dx > 0 ? a.x + half_width : a.x - half_width, y};
    }
  }
  if (std::abs(dy) <= 1e-9) return right_middle;
  const double x = a.x + dx * half_height / std::abs(dy);
  return {x, dy > 0 ? a.y + half_height : a.y - half_height};
}

std::string arrow_path(XY a, XY b, double half_width, double half_height) {
  const XY m{(a.x + b.x) / 2, (a.y + b.y) / 2};
  const XY s = box_exit(a, m, half_width, half_height);
  XY e = box_exit(b, m, half_width, half_height);
  const double length = std::hypot(s.x - e.x, s.y - e.y);
  if (length > 1e-9) {
    e.x += (s.x - e.x) / length * 4;
    e.y += (s.y - e.y) / length * 4;
  }
  const XY p1{(m.x + 2 * s.x) / 3, (m.y + 2 * s.y) / 3};
  const XY p2{(2 * m.x + s.x) / 3, (2 * m.y + s.y) / 3};
  const XY p3{(2 * m.x + e.x) / 3, (2 * m.y + e.y) / 3};
  return fmt::format("M{},{}L{},{}C{},{},{},{},{},{}L{},{}", fmt_num(s.x), fmt_num(s.y),
                     fmt_num(p1.x), fmt_num(p1.y), fmt_num(p2.x), fmt_num(p2.y), fmt_num(p3.x),
                     fmt_num(p3.y), fmt_num(p3.x), fmt_num(p3.y), fmt_num(e.x), fmt_num(e.y));
}

constexpr std::string_view kMarkers =
    "<marker orient=\"auto\" markerHeight=\"12\" markerWidth=\"12\" markerUnits=\"userSpaceOnUse\" "
    "refY=\"5\" refX=\"6\" viewBox=\"0 0 10 10\" class=\"marker block\" id=\"my-svg_block-pointEnd\">"
    "<path style=\"stroke-width: 1; stroke-dasharray: 1, 0;\" class=\"arrowMarkerPath\" "
    "d=\"M 0 0 L 10 5 L 0 10 z\"/></marker>"
    "<marker orient=\"auto\" markerHeight=\"12\" markerWidth=\"12\" markerUnits=\"userSpaceOnUse\" "
    "refY=\"5\" refX=\"4.5\" viewBox=\"0 0 10 10\" class=\"marker block\" "
    "id=\"my-svg_block-pointStart\"><path style=\"stroke-width: 1; stroke-dasharray: 1, 0;\" "
    "class=\"arrowMarkerPath\" d=\"M 0 5 L 10 10 L 10 0 z\"/></marker>"
    "<marker orient=\"auto\" markerHeight=\"11\" markerWidth=\"11\" markerUnits=\"userSpaceOnUse\" "
    "refY=\"5\" refX=\"11\" viewBox=\"0 0 10 10\" class=\"marker block\" "
    "id=\"my-svg_block-circleEnd\"><circle style=\"stroke-width: 1; stroke-dasharray: 1, 0;\" "
    "class=\"arrowMarkerPath\" r=\"5\" cy=\"5\" cx=\"5\"/></marker>"
    "<marker orient=\"auto\" markerHeight=\"11\" markerWidth=\"11\" markerUnits=\"userSpaceOnUse\" "
    "refY=\"5\" refX=\"-1\" viewBox=\"0 0 10 10\" class=\"marker block\" "
    "id=\"my-svg_block-circleStart\"><circle style=\"stroke-width: 1; stroke-dasharray: 1, 0;\" "
    "class=\"arrowMarkerPath\" r=\"5\" cy=\"5\" cx=\"5\"/></marker>"
    "<marker orient=\"auto\" markerHeight=\"11\" markerWidth=\"11\" markerUnits=\"userSpaceOnUse\" "
    "refY=\"5.2\" refX=\"12\" viewBox=\"0 0 11 11\" class=\"marker cross block\" "
    "id=\"my-svg_block-crossEnd\"><path style=\"stroke-width: 2; stroke-dasharray: 1, 0;\" "
    "class=\"arrowMarkerPath\" d=\"M 1,1 l 9,9 M 10,1 l -9,9\"/></marker>"
    "<marker orient=\"auto\" markerHeight=\"11\" markerWidth=\"11\" markerUnits=\"userSpaceOnUse\" "
    "refY=\"5.2\" refX=\"-1\" viewBox=\"0 0 11 11\" class=\"marker cross block\" "
    "id=\"my-svg_block-crossStart\"><path style=\"stroke-width: 2; stroke-dasharray: 1, 0;\" "
    "class=\"arrowMarkerPath\" d=\"M 1,1 l 9,9 M 10,1 l -9,9\"/></marker>";

std::string stylesheet(std::string_view t, std::string_view l, std::string_view p, std::string_view b) {
  constexpr std::string_view font = "\"trebuchet ms\",verdana,arial,sans-serif";
  std::string out;
  auto put = std::back_inserter(out);
  fmt::format_to(put, "#my-svg{{font-family:{};font-size:16px;fill:{};}}", font, t);
  out += "@keyframes edge-animation-frame{from{stroke-dashoffset:0;}}@keyframes dash{to{stroke-dashoffset:0;}}";
  out += "#my-svg .edge-animation-slow{stroke-dasharray:9,5!important;stroke-dashoffset:900;animation:dash 50s linear infinite;stroke-linecap:round;}";
  out += "#my-svg .edge-animation-fast{stroke-dasharray:9,5!important;stroke-dashoffset:900;animation:dash 20s linear infinite;stroke-linecap:round;}";
  out += "#my-svg .error-icon{fill:#552222;}#my-svg .error-text{fill:#552222;stroke:#552222;}";
  out += "#my-svg .edge-thickness-normal{stroke-width:1px;}#my-svg .edge-thickness-thick{stroke-width:3.5px;}#my-svg .edge-pattern-solid{stroke-dasharray:0;}#my-svg .edge-thickness-invisible{stroke-width:0;fill:none;}#my-svg .edge-pattern-dashed{stroke-dasharray:3;}#my-svg .edge-pattern-dotted{stroke-dasharray:2;}";
  fmt::format_to(put, "#my-svg .marker{{fill:{0};stroke:{0};}}#my-svg .marker.cross{{stroke:{0};}}", l);
  fmt::format_to(put, "#my-svg svg{{font-family:{};font-size:16px;}}#my-svg p{{margin:0;}}", font);
  fmt::format_to(put,
                 "#my-svg .label{{font-family:{0};color:{1};}}#my-svg .cluster-label text{{fill:{1};}}"
                 "#my-svg .cluster-label span,#my-svg p{{color:{1};}}#my-svg .label text,#my-svg span,"
                 "#my-svg p{{fill:{1};color:{1};}}",
                 font, t);
  fmt::format_to(put,
                 "#my-svg .node rect,#my-svg .node circle,#my-svg .node ellipse,#my-svg .node polygon,"
                 "#my-svg .node path{{fill:{};stroke:{};stroke-width:1px;}}",
                 p, b);
  out += "#my-svg .flowchart-label text{text-anchor:middle;}#my-svg .node .label{text-align:center;}#my-svg .node.clickable{cursor:pointer;}";
  fmt::format_to(put,
                 "#my-svg .arrowheadPath{{fill:{0};}}#my-svg .edgePath .path{{stroke:{0};stroke-width:2.0px;}}"
                 "#my-svg .flowchart-link{{stroke:{0};fill:none;}}",
                 l);
  out += "#my-svg .edgeLabel{background-color:rgba(232,232,232, 0.8);text-align:center;}#my-svg .edgeLabel rect{opacity:0.5;background-color:rgba(232,232,232, 0.8);fill:rgba(232,232,232, 0.8);}#my-svg .labelBkg{background-color:rgba(232, 232, 232, 0.5);}";
  out += "#my-svg .node .cluster{fill:rgba(255, 255, 222, 0.5);stroke:rgba(170, 170, 51, 0.2);box-shadow:rgba(50, 50, 93, 0.25) 0px 13px 27px -5px,rgba(0, 0, 0, 0.3) 0px 8px 16px -8px;stroke-width:1px;}";
  fmt::format_to(put, "#my-svg .cluster text{{fill:{0};}}#my-svg .cluster span,#my-svg p{{color:{0};}}", t);
  fmt::format_to(put,
                 "#my-svg div.mermaidTooltip{{position:absolute;text-align:center;max-width:200px;"
                 "padding:2px;font-family:{};font-size:12px;background:hsl(80, 100%, 96.2745098039%);"
                 "border:1px solid #aaaa33;border-radius:2px;pointer-events:none;z-index:100;}}",
                 font);
  fmt::format_to(put,
                 "#my-svg .flowchartTitleText{{text-anchor:middle;font-size:18px;fill:{};}}"
                 "#my-svg :root{{--mermaid-font-family:{};}}",
                 t, font);
  return out;
}

}  // namespace

std::pair<std::string, std::string> parse_block_node(std::string_view text, std::size_t line) {
  text = trim(text);
  if (text.empty()) throw MermaidError::parse(line, "Empty node").error();
  const std::size_t bracket = text.find('[');
  if (bracket == std::string_view::npos) return {std::string(text), std::string(text)};
  std::string_view id = trim(text.substr(0, bracket));
  std::string_view label = trim(text.substr(bracket + 1));
  if (!label.empty() && label.back() == ']') label.remove_suffix(1);
  label = trim(label);
  if (label.size() >= 2 && (label.front() == '"' || label.front() == '\'') &&
      label.back() == label.front()) {
    label = label.substr(1, label.size() - 2);
  }
  if (id.empty()) {
    throw MermaidError::parse(line, fmt::format("Missing node id in '{}'", text)).error();
  }
  return {std::string(id), std::string(label)};
}

BlockDiagram parse_block_beta(std::string_view text) {
  BlockDiagram diagram;
  bool declared = false;
  const std::vector<std::string_view> lines = text_lines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::size_t number = i + 1;
    std::string_view line = trim(lines[i]);
    if (line.empty() || is_comment(line)) continue;
    if (!declared) {
      expect_declaration({number, lines[i], line}, "block-beta");
      declared = true;
      continue;
    }
    if (line == "end" || line == "space") continue;
    if (line.starts_with("columns")) {
      std::string_view value = trim(line.substr(7));
      if (value == "auto") {
        diagram.columns = -1;
      } else if (std::optional<std::int32_t> count = parse_int32(value)) {
        diagram.columns = *count;
      }
      continue;
    }
    bool skipped = false;
    for (std::string_view prefix :
         {"block:", "block ", "style ", "classDef ", "class ", "linkStyle ", "space:"}) {
      if (line.starts_with(prefix)) skipped = true;
    }
    if (skipped) continue;
    if (std::size_t arrow = line.find("-->"); arrow != std::string_view::npos) {
      auto left = parse_block_node(trim(line.substr(0, arrow)), number);
      auto right = parse_block_node(trim(line.substr(arrow + 3)), number);
      std::pair<std::string, std::string> edge{left.first, right.first};
      register_block(diagram, std::move(left));
      register_block(diagram, std::move(right));
      diagram.edges.push_back(std::move(edge));
      continue;
    }
    try {
      register_block(diagram, parse_block_node(line, number));
    } catch (const Error&) {
      // A single block that cannot be read is passed over.
    }
  }
  if (!declared) throw MermaidError::parse(1, "Expected 'block-beta' declaration").error();
  return diagram;
}

std::string fmt_num(double value) {
  const double rounded = std::round(value * 1000) / 1000;
  if (std::abs(rounded - std::round(rounded)) < 1e-9) return format_fixed(rounded, 0);
  std::string text = format_fixed(rounded, 3);
  while (!text.empty() && text.back() == '0') text.pop_back();
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

std::string render_block_diagram_to_svg(std::string_view text, const MermaidTheme& theme) {
  const BlockDiagram diagram = parse_block_beta(text);
  const std::string background = theme.background == "#ffffff" ? "white" : theme.background;
  const std::string text_colour = theme.text_color == "#333333" ? "#333" : theme.text_color;

  // Every box gets the size of the largest one.
  double w = 0;
  double h = 0;
  for (const std::string& id : diagram.order) {
    const std::string& label = diagram.labels.at(id);
    w = std::max(w, label.empty() ? 8.0 : display_width_units(label) * 10.97 + 8);
    h = std::max(h, 27.0);
  }

  // Rows of `columns` blocks (one row when the count is not positive).
  const auto n = static_cast<std::int64_t>(diagram.order.size());
  const std::int64_t c = diagram.columns;
  const std::int64_t used = c > 0 ? std::min(c, n) : n;
  const std::int64_t rows = used > 0 ? (n + used - 1) / used : 1;
  std::vector<XY> centres;
  centres.reserve(diagram.order.size());
  std::int64_t current_row = -1;
  double left = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t row = c < 1 ? 0 : (c == 1 ? i : i / c);
    if (row != current_row) {
      current_row = row;
      left = 0;
    }
    const double y = h / 2 + (h + 8) * static_cast<double>(row) -
                     ((h + 8) * static_cast<double>(rows) + 8) / 2 + 8;
    centres.push_back({left + w / 2, y});
    left += w + 8;
  }

  Bounds bounds;
  for (const XY& centre : centres) bounds.add_box(centre.x, centre.y, w, h);
  if (bounds.empty()) bounds.add(0, 0);  // no blocks: a small box around the origin
  const double view_x = bounds.min_x - 5;
  const double view_y = bounds.min_y - 5;
  const double view_w = bounds.max_x - bounds.min_x + 10;
  const double view_h = bounds.max_y - bounds.min_y + 10;

  std::string out;
  auto put = std::back_inserter(out);
  fmt::format_to(put,
                 "<svg aria-roledescription=\"block\" role=\"graphics-document document\" "
                 "viewBox=\"{} {} {} {}\" style=\"max-width: {}px; background-color: {};\" "
                 "xmlns:xlink=\"{}\" xmlns=\"{}\" width=\"100%\" id=\"my-svg\">",
                 num(view_x), num(view_y), num(view_w), num(view_h), num(view_w), background,
                 kXlinkNamespace, kSvgNamespace);
  out += "<style>";
  out += stylesheet(text_colour, theme.line_color, theme.primary_color, theme.primary_border_color);
  out += "</style><g/>";
  out += kMarkers;
  out += "<g class=\"block\">";
  std::map<std::string, XY> by_id;
  for (std::size_t i = 0; i < diagram.order.size(); ++i) {
    const std::string& id = diagram.order[i];
    by_id[id] = centres[i];
    fmt::format_to(put,
                   "<g class=\"node default default flowchart-label\" id=\"{}\" transform=\"translate({}, {})\">"
                   "<rect class=\"basic label-container\" style=\"\" rx=\"0\" ry=\"0\" x=\"{}\" y=\"{}\" "
                   "width=\"{}\" height=\"{}\"/><g class=\"label\" style=\"\"><text text-anchor=\"middle\" "
                   "dominant-baseline=\"central\" class=\"nodeLabel\" dy=\"0\">{}</text></g></g>",
                   escape_xml_named(id), num(centres[i].x), num(centres[i].y), num(-w / 2), num(-h / 2),
                   num(w), num(h), escape_xml_named(diagram.labels.at(id)));
  }
  for (std::size_t k = 0; k < diagram.edges.size(); ++k) {
    const auto& [from, to] = diagram.edges[k];
    fmt::format_to(put,
                   "<path marker-end=\"url(#my-svg_block-pointEnd)\" class=\"edge-thickness-normal "
                   "edge-pattern-solid flowchart-link LS-{} LE-{}\" id=\"{}-{}-{}\" d=\"{}\"/>",
                   escape_xml_named(lower_case(from) + "1"), escape_xml_named(lower_case(to) + "1"),
                   k + 1, escape_xml_named(from), escape_xml_named(to),
                   arrow_path(by_id.at(from), by_id.at(to), w / 2, h / 2));
  }
  out += "</g></svg>";
  return out;
}

}  // namespace orvex::diagram::block_diagram
