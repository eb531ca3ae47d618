#include "diagram/structural/requirement_diagram.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "diagram/mermaid_error.h"
#include "diagram/number_format.h"
#include "diagram/source_text.h"
#include "diagram/structural/relation_lines.h"
#include "diagram/text_width.h"
#include "diagram/unicode.h"
#include "layout/layout.h"

namespace orvex::diagram::requirement_diagram {
namespace {

using structural::escape_xml_named;
using structural::XY;

struct BlockKind {
  std::string_view word;   ///< lower-cased first word
  std::string_view label;  ///< empty for an element
};

constexpr std::array<BlockKind, 7> kBlockKinds = {{
    {"requirement", "Requirement"},
    {"functionalrequirement", "Functional Requirement"},
    {"interfacerequirement", "Interface Requirement"},
    {"performancerequirement", "Performance Requirement"},
    {"physicalrequirement", "Physical Requirement"},
    {"designconstraint", "Design Constraint"},
    {"element", ""},
}};

const BlockKind* find_block_kind(std::string_view word) {
  const std::string lower = ascii_lower(word);
  for (const BlockKind& kind : kBlockKinds) {
    if (kind.word == lower) return &kind;
  }
  return nullptr;
}

bool skippable(std::string_view trimmed) {
  return trimmed.empty() || is_comment(trimmed);
}

/// A property value: trailing commas dropped, then one pair of surrounding quotes.
std::string property_value(std::string_view raw) {
  std::string_view value = trim(raw);
  while (!value.empty() && value.back() == ',') value.remove_suffix(1);
  value = trim(value);
  if (!value.empty() && value.front() == '"') {
    if (value.substr(1).ends_with("\"")) return std::string(value.substr(1, value.size() - 2));
  } else if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
    return std::string(value.substr(1, value.size() - 2));
  }
  return std::string(value);
}

std::string normalise(std::string_view value, std::initializer_list<std::string_view> names) {
  value = trim(value);
  const std::string lower = ascii_lower(value);
  for (std::string_view name : names) {
    if (ascii_lower(name) == lower) return std::string(name);
  }
  return std::string(value);
}

const std::string* property(const std::map<std::string, std::string>& properties,
                            std::string_view key, std::string_view fallback_key = {}) {
  if (auto it = properties.find(std::string(key)); it != properties.end()) return &it->second;
  if (!fallback_key.empty()) {
    if (auto it = properties.find(std::string(fallback_key)); it != properties.end()) return &it->second;
  }
  return nullptr;
}

ReqNode build_node(const BlockKind& kind, std::string name,
                   const std::map<std::string, std::string>& properties) {
  auto get = [&](std::string_view key, std::string_view fallback = {}) {
    const std::string* value = property(properties, key, fallback);
    return value ? *value : std::string();
  };
  if (kind.label.empty()) return ElementNode{std::move(name), get("type"), get("docref", "docRef")};
  RequirementNode node;
  node.name = std::move(name);
  node.kind_label = std::string(kind.label);
  node.id = get("id");
  node.text = get("text");
  if (const std::string* risk = property(properties, "risk")) {
    node.risk = normalise(*risk, {"Low", "Medium", "High"});
  }
  if (const std::string* verify = property(properties, "verifyMethod", "verifymethod")) {
    node.verify_method = normalise(*verify, {"Inspection", "Demonstration", "Test", "Analysis"});
  }
  return node;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : lines_(text_lines(text)) {}

  RequirementDiagram run() {
    std::optional<std::size_t> declaration =
        structural::find_declaration(lines_, "requirementDiagram");
    if (!declaration) {
      throw MermaidError::parse(1, "Expected 'requirementDiagram' declaration").error();
    }
    next_ = *declaration + 1;
    while (next_ < lines_.size()) statement();
    return std::move(diagram_);
  }

 private:
  void statement() {
    const std::size_t index = next_++;
    std::string_view line = trim(lines_[index]);
    if (skippable(line)) return;
    if (line.starts_with("direction ")) {
      std::string_view value = trim(line.substr(10));
      std::optional<Direction> direction = parse_direction(value);
      if (!direction) {
        throw MermaidError::parse(index + 1, fmt::format("Invalid direction: {}", value)).error();
      }
      diagram_.direction = *direction;
      return;
    }
    std::string_view kind_word = first_word(line);
    if (const BlockKind* kind = find_block_kind(kind_word)) {
      block(*kind, kind_word, line, index);
      return;
    }
    relation(line, index);
  }

  void relation(std::string_view line, std::size_t index) {
    std::optional<Relation> relation = try_parse_relation(line, index + 1);
    if (!relation) {
      throw MermaidError::parse(index + 1, fmt::format("Unrecognized requirementDiagram line: {}", line))
          .error();
    }
    diagram_.relations.push_back(std::move(*relation));
  }

  void block(const BlockKind& kind, std::string_view kind_word, std::string_view line, std::size_t index) {
    std::string_view rest = trim(line.substr(kind_word.size()));
    std::string_view name = first_word(rest);
    std::string_view tail = trim(rest.substr(name.size()));
    const bool brace_here = tail.find('{') != std::string_view::npos || name.ends_with("{");
    while (!name.empty() && name.back() == '{') name.remove_suffix(1);
    name = trim(name);
    if (name.empty()) {
      throw MermaidError::parse(index + 1, fmt::format("Expected name after '{}'", kind_word)).error();
    }

    std::map<std::string, std::string> properties;
    if (!brace_here) {
      std::size_t j = index + 1;
      while (j < lines_.size() && skippable(trim(lines_[j]))) ++j;
      if (j < lines_.size()) {
        if (!trim(lines_[j]).starts_with("{")) {
          relation(line, index);  // not a block after all
          return;
        }
        next_ = j + 1;
        body(properties);
      } else {
        next_ = j;
      }
    } else {
      body(properties);
    }
    diagram_.nodes.insert_or_assign(std::string(name), build_node(kind, std::string(name), properties));
  }

  /// Reads property lines up to and including the first line that starts with "}".
  void body(std::map<std::string, std::string>& properties) {
    while (next_ < lines_.size()) {
      const std::size_t index = next_++;
      std::string_view line = trim(lines_[index]);
      if (line.starts_with("}")) return;
      if (skippable(line)) continue;
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) {
        throw MermaidError::parse(index + 1, fmt::format("Invalid property line: {}", line)).error();
      }
      properties.insert_or_assign(std::string(trim(line.substr(0, colon))),
                                  property_value(line.substr(colon + 1)));
    }
  }

  std::vector<std::string_view> lines_;
  std::size_t next_ = 0;
  RequirementDiagram diagram_;
};

/// A node's box: size, text lines relative to the centre and the divider.
struct NodeBox {
  struct Label {
    std::string text;
    bool start_anchor = false;  ///< "start" rather than "middle"
    double x = 0;
    double y = 0;
    bool bold = false;
  };
  double width = 0;
  double height = 0;
  std::vector<Label> labels;
  std::optional<double> divider_y;
};

// The width a line of a box takes (16 px): 0.55 of the font a column, 0.6 for the bold name, in
// whole units.
double box_text_width(std::string_view text, bool bold) {
  return std::ceil(display_width_units(text) * 16 * (bold ? 0.6 : 0.55));
}

// The width past which a detail line wraps, unless the name or the stereotype is wider: 80
// columns.
constexpr double kDetailWrap = 80 * 16 * 0.55;

NodeBox measure(const std::string& name, const ReqNode& node) {
  std::vector<std::string> details;
  std::string stereotype;
  auto detail = [&](std::string_view prefix, const std::string& value) {
    if (!value.empty()) details.push_back(fmt::format("{}: {}", prefix, value));
  };
  if (const auto* requirement = std::get_if<RequirementNode>(&node)) {
    stereotype = fmt::format("<<{}>>", requirement->kind_label);
    detail("ID", requirement->id);
    detail("Text", requirement->text);
    detail("Risk", requirement->risk);
    detail("Verification", requirement->verify_method);
  } else {
    const ElementNode& element = std::get<ElementNode>(node);
    stereotype = "<<Element>>";
    detail("Type", element.type);
    detail("Doc Ref", element.doc_ref);
  }
  // A detail wider than the name, the stereotype and kDetailWrap wraps onto further lines, so
  // that a long text makes the box taller rather than ever wider.
  double widest = std::max(box_text_width(stereotype, false), box_text_width(name, true));
  const double wrap = std::max(widest, kDetailWrap);
  std::vector<std::string> wrapped;
  for (const std::string& line : details) {
    if (box_text_width(line, false) <= wrap) {
      wrapped.push_back(line);
      continue;
    }
    for (std::string& part : fitted_lines(line, wrap, 16 * 0.55)) wrapped.push_back(std::move(part));
  }
  details = std::move(wrapped);
  for (const std::string& line : details) widest = std::max(widest, box_text_width(line, false));
  const double n = static_cast<double>(details.size());
  const double c = 24 * n + 68;

  NodeBox box;
  box.width = widest + 20;
  box.height = c + 20;
  box.labels.push_back({stereotype, false, 0, 10 - c / 2, false});
  box.labels.push_back({name, false, 0, 34 - c / 2, true});
  for (std::size_t i = 0; i < details.size(); ++i) {
    box.labels.push_back(
        {details[i], true, 10 - box.width / 2, 78 + 24 * static_cast<double>(i) - c / 2, false});
  }
  if (!details.empty()) box.divider_y = 68 - box.height / 2;
  return box;
}

struct PlacedEdge : structural::EdgeRoute {
  const Relation* relation = nullptr;
  std::string id;
};

// A relation label's box: its text (16 px, about 0.6 of that a column, in whole units) with 4 to
// spare on each side, so that the box is never narrower than what it holds.
double label_box_width(std::string_view text) { return std::ceil(display_width_units(text) * 16 * 0.6) + 8; }

// The straight length at each end of a relation line that its marker takes.
constexpr double kMarkerStub = 24;
// The arrowhead at a relation's end: as long back along its line as it is wide.
constexpr double kArrowSize = 20;
// Between the tracks of two lines that would otherwise run over each other.
constexpr double kLineSpacing = 10;

// The rank separation of the layout; how much a gap between ranks widens where its labels find no
// clear place, and how many times the labels look again.
constexpr double kRankSeparation = 50;
constexpr double kRankWidening = 40;
constexpr int kArrangements = 3;

// The drawing as the layout placed it: the node centres and the relations' routes and labels.
struct Placed {
  std::map<std::string, XY> centres;
  std::vector<PlacedEdge> edges;
};

// Lays the boxes and relations out, each relation on a layout edge of its own, so that two between
// the same nodes get routes and label places of their own.
Placed lay_out(const RequirementDiagram& diagram, const std::map<std::string, NodeBox>& boxes) {
  layout::Graph graph =
      structural::new_layout_graph(diagram.direction, 50, 20, static_cast<float>(kRankSeparation));
  for (const auto& [name, node] : diagram.nodes) {
    const NodeBox& box = boxes.at(name);
    structural::add_box_node(graph, name, box.width, box.height);
  }
  std::vector<std::optional<std::string>> edge_names;
  std::set<std::pair<std::string, std::string>> joined;
  for (std::size_t i = 0; i < diagram.relations.size(); ++i) {
    const Relation& relation = diagram.relations[i];
    layout::GraphEdge edge;
    edge.width = static_cast<float>(label_box_width(fmt::format("<<{}>>", relation.relation_type)));
    edge.height = 24.0f;
    edge.label_position = "c";
    std::optional<std::string> name;
    if (!joined.emplace(relation.source, relation.target).second) name = "parallel " + std::to_string(i);
    graph.set_edge(relation.source, relation.target, std::move(edge), name);
    edge_names.push_back(std::move(name));
  }
  layout::layout(graph);

  Placed placed;
  for (const auto& [name, box] : boxes) {
    if (const layout::GraphNode* node = graph.node(name)) placed.centres[name] = {node->x, node->y};
  }
  for (std::size_t i = 0; i < diagram.relations.size(); ++i) {
    const Relation& relation = diagram.relations[i];
    const layout::GraphEdge* edge = graph.edge(relation.source, relation.target, edge_names[i]);
    if (!edge) continue;
    placed.edges.push_back({structural::edge_route(*edge), &relation,
                            fmt::format("{}-{}-{}", relation.source, relation.target, i)});
  }
  return placed;
}

std::vector<LabelBox> node_boxes_of(const Placed& placed, const std::map<std::string, NodeBox>& boxes) {
  std::vector<LabelBox> out;
  for (const auto& [name, c] : placed.centres) {
    const NodeBox& box = boxes.at(name);
    out.push_back({c.x - box.width / 2, c.y - box.height / 2, c.x + box.width / 2, c.y + box.height / 2});
  }
  return out;
}

// The relation lines of a placed drawing as the arrangement takes them: each with its marker
// stubs, its arrowhead and its label.
std::vector<structural::RelationLine> relation_lines(Placed& placed) {
  std::vector<structural::RelationLine> lines;
  for (PlacedEdge& edge : placed.edges) {
    structural::RelationLine line{&edge.points, kMarkerStub, kMarkerStub};
    if (edge.relation->relation_type != "contains") line.end_mark = line.mark_width = kArrowSize;
    if (edge.has_label) {
      line.label_centre = &edge.label_centre;
      line.label_width = edge.label_width;
      line.label_height = edge.label_height;
    }
    lines.push_back(line);
  }
  return lines;
}

// Squares the lines' ends (spread along their sides, each square to its side for the length of its
// marker), keeps the lines apart and stands each label on its line clear of the boxes, the other
// lines and the labels placed before it. Answers the space then taken.
structural::TakenSpace arrange(const RequirementDiagram& diagram, const std::map<std::string, NodeBox>& boxes,
                               Placed& placed) {
  std::map<std::string, PortNode, std::less<>> port_boxes;
  for (const auto& [name, c] : placed.centres) {
    const NodeBox& box = boxes.at(name);
    port_boxes.emplace(name, PortNode{{c.x, c.y}, box.width, box.height, PortOutline::Box, 0});
  }
  std::vector<structural::BoxRoute> routes;
  for (PlacedEdge& edge : placed.edges) {
    routes.push_back({&edge.points, edge.relation->source, edge.relation->target, kMarkerStub, kMarkerStub});
  }
  structural::square_route_ends(port_boxes, routes, diagram.direction);
  return structural::arrange_relation_lines(relation_lines(placed), node_boxes_of(placed, boxes), kLineSpacing);
}

// The relations whose labels meet a box or a line other than their own, by their place in the
// list, read from the space the arrangement took.
std::vector<std::size_t> labels_not_clear(const Placed& placed, const structural::TakenSpace& taken) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < placed.edges.size(); ++i) {
    const PlacedEdge& edge = placed.edges[i];
    if (!edge.has_label) continue;
    const LabelBox label{edge.label_centre.x - edge.label_width / 2, edge.label_centre.y - edge.label_height / 2,
                         edge.label_centre.x + edge.label_width / 2, edge.label_centre.y + edge.label_height / 2};
    if (taken.meets_shape(label, &edge.points)) out.push_back(i);
  }
  return out;
}

Placed widen(const Placed& placed, const std::vector<structural::RankGap>& gaps, Direction direction) {
  Placed out = placed;
  const structural::Widening widened(gaps, direction);
  for (auto& [name, c] : out.centres) c = widened(c);
  for (PlacedEdge& edge : out.edges) {
    for (XY& p : edge.points) p = widened(p);
    edge.label_centre = widened(edge.label_centre);
  }
  return out;
}

}  // namespace

std::optional<Relation> try_parse_relation(std::string_view line, std::size_t line_number) {
  line = trim(line);
  std::string_view target;
  std::vector<std::string_view> words;
  bool forward = true;
  if (std::size_t arrow = line.find("->"); arrow != std::string_view::npos) {
    target = trim(line.substr(arrow + 2));
    words = split_words(line.substr(0, arrow));
  } else if (std::size_t back = line.find("<-"); back != std::string_view::npos) {
    target = trim(line.substr(0, back));
    words = split_words(line.substr(back + 2));
    forward = false;
  } else {
    return std::nullopt;
  }
  std::erase(words, std::string_view("-"));
  if (words.size() < 2 || target.empty()) {
    throw MermaidError::parse(line_number, fmt::format("Invalid relationship: {}", line)).error();
  }
  Relation relation;
  relation.source = std::string(forward ? words[0] : words[1]);
  relation.relation_type = std::string(forward ? words[1] : words[0]);
  relation.target = std::string(target);
  return relation;
}

RequirementDiagram parse_requirement_diagram(std::string_view text) { return Parser(text).run(); }

std::string render_requirement_diagram_to_svg(std::string_view text, const MermaidTheme& theme) {
  const RequirementDiagram diagram = parse_requirement_diagram(text);

  std::map<std::string, NodeBox> boxes;
  for (const auto& [name, node] : diagram.nodes) boxes.emplace(name, measure(name, node));
  // The ranks stand as far apart as the relations' labels need: where the lines turn in a gap
  // between two ranks so that a label there has no place on its line clear of the others, that gap
  // widens, moving what lies beyond it as a layout with the wider gap would, and the labels that
  // found no place look again, the rest of the drawing kept as it was arranged (a wider gap only
  // holds its lines and labels further apart). The layout runs once, and the lines are arranged
  // once.
  Placed drawn = lay_out(diagram, boxes);
  std::vector<std::size_t> crowded = labels_not_clear(drawn, arrange(diagram, boxes, drawn));
  for (int round = 1; round < kArrangements && !crowded.empty(); ++round) {
    std::vector<std::pair<XY, XY>> spans;
    for (const auto& [name, c] : drawn.centres) spans.push_back({c, {boxes.at(name).width, boxes.at(name).height}});
    std::vector<structural::RankGap> gaps = structural::rank_gaps(spans, diagram.direction);
    bool wider = false;
    for (const std::size_t i : crowded) {
      wider = structural::widen_gap_at(gaps, drawn.edges[i].label_centre, diagram.direction, kRankWidening, 1) || wider;
    }
    if (!wider) break;
    Placed tried = widen(drawn, gaps, diagram.direction);
    std::vector<std::size_t> still =
        structural::place_labels_again(relation_lines(tried), node_boxes_of(tried, boxes), crowded);
    if (still.size() >= crowded.size()) break;
    drawn = std::move(tried);
    crowded = std::move(still);
  }
  std::map<std::string, XY> centres = std::move(drawn.centres);
  std::vector<PlacedEdge> edges = std::move(drawn.edges);

  const auto [width, height] = structural::fit_to_margin(centres, boxes, edges);

  const std::string& t = theme.text_color;
  const std::string& l = theme.line_color;
  std::string out;
  auto put = std::back_inserter(out);
  fmt::format_to(put,
                 "<svg aria-roledescription=\"requirement\" role=\"graphics-document document\" "
                 "viewBox=\"0 0 {0} {1}\" style=\"max-width: {0}px; background-color: {2};\" "
                 "class=\"requirementDiagram\" xmlns:xlink=\"{3}\" xmlns=\"{4}\" width=\"100%\" "
                 "id=\"my-svg\">",
                 num(width), num(height), theme.background, kXlinkNamespace, kSvgNamespace);
  fmt::format_to(put,
                 "<style>#my-svg{{font-family:\"trebuchet ms\",verdana,arial,sans-serif;font-size:16px;"
                 "fill:{0};}}#my-svg .relationshipLine{{stroke:{1};stroke-width:1;}}#my-svg .node rect{{"
                 "fill:{2};stroke:{3};stroke-width:1.3;}}#my-svg .label{{font-family:\"trebuchet ms\","
                 "verdana,arial,sans-serif;color:{0};}}#my-svg .label text,#my-svg span{{fill:{0};"
                 "color:{0};}}#my-svg .labelBkg{{background-color:rgba(232,232,232, 0.8);}}</style>",
                 t, l, theme.primary_color, theme.primary_border_color);
  out += "<g>";
  fmt::format_to(put,
                 "<defs><marker orient=\"auto\" markerHeight=\"20\" markerWidth=\"20\" refY=\"10\" "
                 "refX=\"0\" id=\"my-svg_requirement-requirement_containsStart\"><g fill=\"none\" "
                 "stroke=\"{}\" stroke-width=\"1\"><circle r=\"9\" cy=\"10\" cx=\"10\"/><line y2=\"10\" "
                 "y1=\"10\" x2=\"19\" x1=\"1\"/><line x2=\"10\" x1=\"10\" y2=\"19\" y1=\"1\"/></g>"
                 "</marker></defs>",
                 l);
  fmt::format_to(put,
                 "<defs><marker orient=\"auto\" markerHeight=\"20\" markerWidth=\"20\" refY=\"10\" "
                 "refX=\"20\" id=\"my-svg_requirement-requirement_arrowEnd\"><path d=\"M0,0 L20,10 "
                 "M20,10 L0,20\" fill=\"none\" stroke=\"{}\" stroke-width=\"1\"/></marker></defs>",
                 l);
  out += "<g class=\"root\"><g class=\"clusters\"/><g class=\"edgePaths\">";
  for (const PlacedEdge& edge : edges) {
    const bool contains = edge.relation->relation_type == "contains";
    fmt::format_to(put,
                   "<path{} style=\"fill:none;{}\" class=\"edge-thickness-normal edge-pattern-dashed "
                   "relationshipLine\" id=\"{}\" d=\"{}\"/>",
                   contains ? "" : " marker-end=\"url(#my-svg_requirement-requirement_arrowEnd)\"",
                   contains ? "" : "stroke-dasharray: 10,7;", escape_xml_named(edge.id),
                   structural::polyline_path(edge.points));
  }
  // Each label on an opaque box, so that the line under it does not run through its letters: light
  // grey, or the page's colour where the text would not read on grey.
  out += "</g><g class=\"edgeLabels\">";
  const std::string_view label_fill = readable_against(t, "#E8E8E8", theme.background);
  for (const PlacedEdge& edge : edges) {
    if (!edge.has_label) continue;
    fmt::format_to(put,
                   "<g transform=\"translate({}, {})\" class=\"edgeLabel\"><rect x=\"{}\" y=\"{}\" "
                   "width=\"{}\" height=\"{}\" fill=\"{}\" stroke=\"none\" class=\"labelBkg\"/>"
                   "<text x=\"0\" y=\"0\" text-anchor=\"middle\" dominant-baseline=\"middle\" "
                   "fill=\"{}\">{}</text></g>",
                   num(edge.label_centre.x), num(edge.label_centre.y), num(-edge.label_width / 2),
                   num(-edge.label_height / 2), num(edge.label_width), num(edge.label_height), label_fill, t,
                   escape_xml_named(fmt::format("<<{}>>", edge.relation->relation_type)));
  }
  out += "</g><g class=\"nodes\">";
  for (const auto& [name, centre] : centres) {
    const NodeBox& box = boxes.at(name);
    fmt::format_to(put,
                   "<g transform=\"translate({},{})\" id=\"{}\" class=\"node default\"><rect x=\"{}\" "
                   "y=\"{}\" width=\"{}\" height=\"{}\"/>",
                   num(centre.x), num(centre.y), escape_xml_named(name), num(-box.width / 2),
                   num(-box.height / 2), num(box.width), num(box.height));
    if (box.divider_y) {
      fmt::format_to(put, "<line x1=\"{}\" y1=\"{}\" x2=\"{}\" y2=\"{}\" stroke=\"{}\" stroke-width=\"1.3\"/>",
                     num(-box.width / 2), num(*box.divider_y), num(box.width / 2), num(*box.divider_y),
                     theme.primary_border_color);
    }
    for (const NodeBox::Label& label : box.labels) {
      fmt::format_to(put,
                     "<text x=\"{}\" y=\"{}\" text-anchor=\"{}\" dominant-baseline=\"middle\" "
                     "fill=\"{}\"{}>{}</text>",
                     num(label.x), num(label.y), label.start_anchor ? "start" : "middle", t,
                     label.bold ? " font-weight=\"bold\"" : "", escape_xml_named(label.text));
    }
    out += "</g>";
  }
  out += "</g></g></g></svg>";
  return out;
}

}  // namespace orvex::diagram::requirement_diagram
