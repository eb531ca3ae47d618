/*
 * Turns Mermaid erDiagram text into one SVG document of entity boxes joined by relationship lines
 * with a cardinality mark at each end. The parser collects entities and relationships line by
 * line. The renderer measures a box per entity, has the layout place boxes and label room, then
 * reworks its own copies of the centres and routes: line ends are squared, overlapping lines
 * parted, and gaps widened where lines still cross marks. These steps share the routes through
 * pointers and build on each other's result, so their order matters, and all of them come before
 * the fit to the page. Writing follows last: lines, then labels, then boxes.
 */
#include "diagram/structural/er_diagram.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "diagram/mermaid_error.h"
#include "diagram/number_format.h"
#include "diagram/source_text.h"
#include "diagram/structural/relation_lines.h"
#include "diagram/structural/structural_common.h"
#include "diagram/text_width.h"
#include "diagram/unicode.h"
#include "layout/layout.h"

namespace orvex::diagram::er_diagram {
namespace {

using structural::escape_xml_named;
using structural::text_width8;
using structural::XY;

constexpr double kRowHeight = 42.75;
constexpr double kHeaderHeight = 42.75;

// Expects text that is already trimmed; a line of blanks alone would not count as empty here.
bool skippable(std::string_view trimmed) {
  return trimmed.empty() || is_comment(trimmed);
}

/// The first white-space character's position, or the text's size.
std::size_t first_white_space(std::string_view text) {
  // Walks by decoded character rather than by byte, so that white space outside ASCII also ends a
  // word and the cut never falls inside a multi-byte character.
  std::size_t pos = 0;
  while (pos < text.size()) {
    Utf8Unit unit = decode_utf8(text, pos);
    if (is_white_space(unit.scalar)) return pos;
    pos += unit.length;
  }
  return pos;
}

// Splits at the first white space only: "string name PK" gives type "string" and name "name PK". A
// row of one word becomes a type with an empty name. The line must come trimmed, or leading white
// space would leave the type empty.
Attribute parse_attribute(std::string_view line) {
  const std::size_t cut = first_white_space(line);
  return {std::string(line.substr(0, cut)), std::string(trim(line.substr(cut)))};
}

// Reads one line such as "A ||--o{ B : places" into left "A", right "B", the two cardinalities and
// the label "places". The number is the line's position counted from one and serves only the error
// messages.
Relationship parse_relationship(std::string_view line, std::size_t number) {
  Relationship relationship;
  std::string_view statement = line;
  // The first colon ends the statement, so later colons stay in the label: "A ||--|| B : x:y" is
  // labelled "x:y". Without a colon the label stays empty and the whole line is the statement.
  if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view label = trim(line.substr(colon + 1));
    // A label written in quotes is drawn without them.
    if (label.size() >= 2 && label.front() == '"' && label.back() == '"' &&
        label.find('"', 1) == label.size() - 1) {
      // The closing quote must be the next one after the opening quote, so a label like "a" or
      // "b", with two quoted parts, keeps its quotes. A bare pair of quotes becomes an empty
      // label, which is later treated as no label at all.
      label = label.substr(1, label.size() - 2);
    }
    relationship.label = std::string(label);
    statement = trim(line.substr(0, colon));
  }
  // The statement is read as words: left name, mark, right name. White space round the mark is
  // therefore required; "A||--||B" is a single word and is refused.
  const std::vector<std::string_view> words = split_words(statement);
  if (words.size() < 3) {
    throw MermaidError::parse(number, fmt::format("Invalid erDiagram relationship: {}", line)).error();
  }
  const std::string_view mark = words[1];
  // The joint splits the mark into its two cardinalities and also sets the line style. In "}o..o{"
  // there is no "--", so the line is dashed, the joint is at 2, the left part is "}o" and the
  // right part, two characters further on, is "o{".
  std::size_t joint = mark.find("--");
  relationship.dashed = joint == std::string_view::npos;
  if (relationship.dashed) joint = mark.find("..");
  if (joint == std::string_view::npos) {
    throw MermaidError::parse(number, fmt::format("Invalid relationship spec: {}", mark)).error();
  }
  relationship.left_cardinality = parse_cardinality(mark.substr(0, joint), number);
  relationship.right_cardinality = parse_cardinality(mark.substr(joint + 2), number);
  relationship.left = std::string(words[0]);
  relationship.right = std::string(words[2]);
  return relationship;
}

/// One colour channel: a two-character hexadecimal pair (an optional leading "+" as in a plain
/// unsigned parse), or nothing.
std::optional<int> hex_pair(std::string_view pair) {
  if (!pair.empty() && pair.front() == '+') pair.remove_prefix(1);
  if (pair.empty()) return std::nullopt;
  // Digits accumulate in base 16: "1F" gives 1 * 16 + 15 = 31. The length is not checked here; the
  // callers cut at most two characters, which keeps the result within 0 to 255.
  int value = 0;
  for (char c : pair) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    value = value * 16 + digit;
  }
  return value;
}

// Strips every leading "#", not just one. The result is a view into the argument and is valid only
// as long as that text lives.
std::string_view without_hashes(std::string_view colour) {
  while (!colour.empty() && colour.front() == '#') colour.remove_prefix(1);
  return colour;
}

// The names count rows from one: "odd" fills the first, third and fifth row, which have the even
// indexes 0, 2 and 4.
struct RowFills {
  std::string odd;
  std::string even;
};

// Chooses the two alternating row colours by how bright the background is. On a dark one both are
// lightened from the background itself: "#000000" has luminance 0 and gives "#141414" and
// "#282828". Otherwise the rows are white and a lightened primary colour.
RowFills row_fills(const MermaidTheme& theme) {
  std::string_view hex = without_hashes(theme.background);
  if (hex.size() >= 6) {
    // A pair that is not hexadecimal counts as full brightness, which pulls an unreadable
    // background towards the light choice.
    auto channel = [&](std::size_t i) { return hex_pair(hex.substr(2 * i, 2)).value_or(255); };
    const double luminance = 0.2126 * channel(0) + 0.7152 * channel(1) + 0.0722 * channel(2);
    if (luminance < 128) {
      return {lighten_hex(theme.background, 0.08), lighten_hex(theme.background, 0.16)};
    }
  }
  return {"#ffffff", lighten_hex(theme.primary_color, 0.25)};
}

// The size of one entity's box and its inner grid. The type column is the width left of the
// vertical divider, and rows holds one height per attribute in the same order, so the writer can
// index both with one counter. Both stay zero and empty for an entity without attributes.
struct EntityBox {
  double width = 0;
  double height = 0;
  double type_column = 0;
  std::vector<double> rows;
};

// The width of a line of an entity box (16 px): 0.55 of the font a column, as wide as it is
// drawn, in whole units.
double box_text_width(std::string_view text) { return std::ceil(display_width_units(text) * 16 * 0.55); }

// The width of an entity's name (16 px): as a line of the box, each capital letter a further
// 0.15 of the font, since names are mostly written in capitals, which are drawn wider.
double name_text_width(std::string_view name) {
  // Counts ASCII capitals bytewise, which is sound in UTF-8 because the bytes of longer characters
  // all lie above that range. A name of six columns with one capital gives 52.8 + 2.4 = 55.2,
  // rounded up to 56.
  const auto capitals = std::count_if(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  return std::ceil(display_width_units(name) * 16 * 0.55 + static_cast<double>(capitals) * 16 * 0.15);
}

// The layout reserves room from this result and the writer draws from it, so a change to the
// paddings or heights here has to be matched where the box is written.
EntityBox measure(const Entity& entity) {
  const double name_width = name_text_width(entity.name) + 10;
  EntityBox box;
  if (entity.attributes.empty()) {
    box.width = std::max(name_width, 100.0);
    box.height = 52.75;
    return box;
  }
  double names = 0;
  for (const Attribute& attribute : entity.attributes) {
    // The 16 is 8 on each side of the text: the writer starts each text 8 to the right of its
    // column's left edge. The widest type sets the column for all rows.
    box.type_column = std::max(box.type_column, box_text_width(attribute.type) + 16);
    names = std::max(names, box_text_width(attribute.name) + 16);
    box.rows.push_back(kRowHeight);
  }
  // The widest of the two columns together, the padded name and a minimum of 100 wins. If the name
  // or the minimum wins, the extra width falls to the name column, since the type column keeps its
  // measured width.
  box.width = std::max({box.type_column + names, name_width, 100.0});
  // Header plus rows, the same sum the writer steps through, so that the last row ends on the
  // lower border. Two attributes give 42.75 + 2 * 42.75 = 128.25.
  box.height = kHeaderHeight + kRowHeight * static_cast<double>(box.rows.size());
  return box;
}

// A route together with the relationship it draws. The pointer refers into the parsed diagram,
// which must outlive the edge and keep its relationship list unchanged.
struct PlacedEdge : structural::EdgeRoute {
  const Relationship* relationship = nullptr;
};

// How wide a cardinality mark is across its line, and how far back along it each reaches from the
// box (the bars, and the ring of a zero beyond them or the foot).
constexpr double kMarkWidth = 36;
// These lengths follow the marker drawings and must change with them. The ring of the zero-or-more
// start mark ends at 48 + 6 = 54 and its reference point is at 18, so it reaches 54 - 18 = 36.
// Markers scale with the stroke width, so the figures hold for the width of 1 that the style sheet
// sets.
double mark_reach(Cardinality cardinality) {
  switch (cardinality) {
    case Cardinality::OnlyOne: return 18;
    case Cardinality::ZeroOrOne: return 30;
    case Cardinality::OneOrMore: return 27;
    case Cardinality::ZeroOrMore: return 36;
  }
  // Reached only by a value outside the cases above; the longest reach then keeps the most room.
  return 36;
}
// The straight length at each end of a relationship line: the whole of its cardinality mark and a
// little more, so that no line turns (its own or another's, on its way along the box) across a
// mark.
double mark_stub(Cardinality cardinality) { return mark_reach(cardinality) + 6; }

// The box behind a relationship's label (14 px text): its height, and the room beside the text.
constexpr double kLabelBoxHeight = 20;
constexpr double kLabelPadding = 4;
// Between the tracks of two lines that would otherwise run over each other.
constexpr double kLineSpacing = 10;
// How near its line a crossing of a mark counts (the drawn foot and bars are narrower than the
// room kept for them); how much a gap widens beside a box whose marks lines run through, and how
// many times at most.
constexpr double kMarkCrossing = 8;
constexpr double kRankWidening = 40;
constexpr int kWidenings = 4;

// Defines a Start and an End marker per cardinality, mirrored because both are oriented along the
// path's direction. The ids are "my-svg_er-" plus marker_name() plus the end, and the paths refer
// to them by the same recipe. The rings are filled white so that the line beneath does not show
// through them.
void write_markers(std::string& out, std::string_view l) {
  auto put = std::back_inserter(out);
  fmt::format_to(put,
                 "<marker id=\"my-svg_er-onlyOneStart\" class=\"marker onlyOne\" refX=\"0\" refY=\"9\" "
                 "markerWidth=\"18\" markerHeight=\"18\" orient=\"auto\"><path d=\"M9,0 L9,18 M15,0 "
                 "L15,18\" stroke=\"{0}\" fill=\"none\"/></marker>"
                 "<marker id=\"my-svg_er-onlyOneEnd\" class=\"marker onlyOne\" refX=\"18\" refY=\"9\" "
                 "markerWidth=\"18\" markerHeight=\"18\" orient=\"auto\"><path d=\"M3,0 L3,18 M9,0 "
                 "L9,18\" stroke=\"{0}\" fill=\"none\"/></marker>"
                 "<marker id=\"my-svg_er-zeroOrOneStart\" class=\"marker zeroOrOne\" refX=\"0\" "
                 "refY=\"9\" markerWidth=\"30\" markerHeight=\"18\" orient=\"auto\"><circle "
                 "fill=\"white\" cx=\"21\" cy=\"9\" r=\"6\" stroke=\"{0}\"/><path d=\"M9,0 L9,18\" "
                 "stroke=\"{0}\" fill=\"none\"/></marker>"
                 "<marker id=\"my-svg_er-zeroOrOneEnd\" class=\"marker zeroOrOne\" refX=\"30\" "
                 "refY=\"9\" markerWidth=\"30\" markerHeight=\"18\" orient=\"auto\"><circle "
                 "fill=\"white\" cx=\"9\" cy=\"9\" r=\"6\" stroke=\"{0}\"/><path d=\"M21,0 L21,18\" "
                 "stroke=\"{0}\" fill=\"none\"/></marker>",
                 l);
  // Each foot is drawn as a closed lens whose middle is the reference point: in the one-or-more
  // start mark it runs from 0 to 36 around 18. Half of it thus lies inside the entity box, which
  // is painted later and hides it, leaving the open foot outside the border.
  fmt::format_to(put,
                 "<marker id=\"my-svg_er-oneOrMoreStart\" class=\"marker oneOrMore\" refX=\"18\" "
                 "refY=\"18\" markerWidth=\"45\" markerHeight=\"36\" orient=\"auto\"><path d=\"M0,18 "
                 "Q 18,0 36,18 Q 18,36 0,18 M42,9 L42,27\" stroke=\"{0}\" fill=\"none\"/></marker>"
                 "<marker id=\"my-svg_er-oneOrMoreEnd\" class=\"marker oneOrMore\" refX=\"27\" "
                 "refY=\"18\" markerWidth=\"45\" markerHeight=\"36\" orient=\"auto\"><path d=\"M3,9 "
                 "L3,27 M9,18 Q27,0 45,18 Q27,36 9,18\" stroke=\"{0}\" fill=\"none\"/></marker>"
                 "<marker id=\"my-svg_er-zeroOrMoreStart\" class=\"marker zeroOrMore\" refX=\"18\" "
                 "refY=\"18\" markerWidth=\"57\" markerHeight=\"36\" orient=\"auto\"><circle "
                 "fill=\"white\" cx=\"48\" cy=\"18\" r=\"6\" stroke=\"{0}\"/><path d=\"M0,18 Q18,0 "
                 "36,18 Q18,36 0,18\" stroke=\"{0}\" fill=\"none\"/></marker>"
                 "<marker id=\"my-svg_er-zeroOrMoreEnd\" class=\"marker zeroOrMore\" refX=\"39\" "
                 "refY=\"18\" markerWidth=\"57\" markerHeight=\"36\" orient=\"auto\"><circle "
                 "fill=\"white\" cx=\"9\" cy=\"18\" r=\"6\" stroke=\"{0}\"/><path d=\"M21,18 Q39,0 "
                 "57,18 Q39,36 21,18\" stroke=\"{0}\" fill=\"none\"/></marker>",
                 l);
}

}  // namespace

// Takes each mark in both its mirrored spellings, whichever side of the joint it stands on: "o{"
// and "}o" are the same cardinality. Anything else throws, including the empty mark left by a bare
// "--".
Cardinality parse_cardinality(std::string_view mark, std::size_t line) {
  if (mark == "|o" || mark == "o|") return Cardinality::ZeroOrOne;
  if (mark == "o{" || mark == "}o") return Cardinality::ZeroOrMore;
  if (mark == "|{" || mark == "}|") return Cardinality::OneOrMore;
  if (mark == "||") return Cardinality::OnlyOne;
  throw MermaidError::parse(line, fmt::format("Invalid cardinality: {}", mark)).error();
}

// The middle part of a marker id; the words must match those in write_markers(), or the line ends
// would refer to markers that do not exist.
std::string_view marker_name(Cardinality cardinality) {
  switch (cardinality) {
    case Cardinality::ZeroOrOne: return "zeroOrOne";
    case Cardinality::ZeroOrMore: return "zeroOrMore";
    case Cardinality::OneOrMore: return "oneOrMore";
    case Cardinality::OnlyOne: return "onlyOne";
  }
  return "onlyOne";
}

// Moves each channel the given fraction of its way to 255 and drops the remainder: with 0.08, "1F"
// (31) becomes 31 + 0.08 * 224 = 48.92, so 48, written "30". An amount of 0 changes nothing and 1
// gives white. Characters after the sixth are dropped, and a pair that is not hexadecimal counts
// as 0.
std::string lighten_hex(std::string_view colour, double amount) {
  std::string_view hex = without_hashes(colour);
  // Too short for three pairs: handed back unlightened, with exactly one leading "#".
  if (hex.size() < 6) return "#" + std::string(hex);
  std::string out = "#";
  for (std::size_t i = 0; i < 3; ++i) {
    const double c = hex_pair(hex.substr(2 * i, 2)).value_or(0);
    const double lifted = std::trunc(c + amount * (255 - c));
    fmt::format_to(std::back_inserter(out), "{:02X}", static_cast<int>(std::clamp(lifted, 0.0, 255.0)));
  }
  return out;
}

// Reads everything after the declaration; text without one yields an empty diagram rather than an
// error. Blank lines, comments and a lone "}" are passed over, and any other line must open an
// entity block or hold a relationship, or the parse throws.
ErDiagram parse_er_diagram(std::string_view text) {
  const std::vector<std::string_view> lines = text_lines(text);
  ErDiagram diagram;
  // Names met in relationships are set aside and become entities only after the last line, since
  // the block that declares their attributes may still follow.
  std::set<std::string> named;

  const std::optional<std::size_t> declaration = structural::find_declaration(lines, "erDiagram");
  if (!declaration) return diagram;
  std::size_t i = *declaration + 1;

  while (i < lines.size()) {
    // Taken before the index moves on, so that messages count lines from one.
    const std::size_t number = i + 1;
    std::string_view line = trim(lines[i]);
    ++i;
    if (skippable(line) || line == "}") continue;
    // Tested before the relationship rule, so an entity whose name contains "--" or ".." can still
    // open a block.
    if (line.ends_with("{")) {
      std::string_view name = trim(line.substr(0, line.size() - 1));
      if (name.empty()) throw MermaidError::parse(number, "Expected entity name before '{'").error();
      Entity entity{std::string(name), {}};
      // Continues on the outer index, so the outer loop resumes after the closing brace. If the
      // text ends first, the entity keeps the rows read so far and no error is raised.
      for (; i < lines.size(); ++i) {
        std::string_view row = trim(lines[i]);
        if (row == "}") {
          ++i;
          break;
        }
        if (skippable(row)) continue;
        entity.attributes.push_back(parse_attribute(row));
      }
      // A later block for the same name replaces the earlier one, attributes included; the two are
      // not merged.
      diagram.entities.insert_or_assign(entity.name, std::move(entity));
      continue;
    }
    if (line.find("--") != std::string_view::npos || line.find("..") != std::string_view::npos) {
      Relationship relationship = parse_relationship(line, number);
      named.insert(relationship.left);
      named.insert(relationship.right);
      diagram.relationships.push_back(std::move(relationship));
      continue;
    }
    throw MermaidError::parse(number, fmt::format("Unrecognized erDiagram line: {}", line)).error();
  }
  // try_emplace leaves a declared entity untouched and adds an empty one only where no block was
  // given.
  for (const std::string& name : named) diagram.entities.try_emplace(name, Entity{name, {}});
  return diagram;
}

std::string render_er_diagram_to_svg(std::string_view text, const MermaidTheme& theme) {
  const ErDiagram diagram = parse_er_diagram(text);

  std::map<std::string, EntityBox> boxes;
  layout::Graph graph = structural::new_layout_graph(structural::Direction::TopToBottom, 140, 20, 80);
  for (const auto& [name, entity] : diagram.entities) {
    EntityBox box = measure(entity);
    structural::add_box_node(graph, name, box.width, box.height);
    boxes.emplace(name, std::move(box));
  }
  // Each relationship gets a layout edge of its own, so that two between the same entities get
  // routes and label places of their own.
  std::vector<std::optional<std::string>> edge_names;
  // The first relationship for a given left and right stays unnamed, and repeats take a name from
  // their index, which is unique. For A-B, A-B, B-A the names are none, "parallel 1" and none,
  // because the reversed pair is a different key.
  std::set<std::pair<std::string, std::string>> joined;
  for (std::size_t i = 0; i < diagram.relationships.size(); ++i) {
    const Relationship& relationship = diagram.relationships[i];
    layout::GraphEdge edge;
    edge.label_position = "c";
    const bool labelled = !relationship.label.empty();
    edge.width = labelled ? static_cast<float>(text_width8(relationship.label)) : 0.0f;
    edge.height = labelled ? 36.75f : 0.0f;
    std::optional<std::string> name;
    if (!joined.emplace(relationship.left, relationship.right).second) name = "parallel " + std::to_string(i);
    graph.set_edge(relationship.left, relationship.right, std::move(edge), name);
    // One entry per relationship, unnamed ones included, so the same index finds the layout edge
    // again after the layout has run.
    edge_names.push_back(std::move(name));
  }
  layout::layout(graph);

  std::map<std::string, XY> centres;
  for (const auto& [name, box] : boxes) {
    const layout::GraphNode* node = graph.node(name);
    // A box without a layout node falls back to the origin, so every box has a centre and the at()
    // lookups below cannot throw.
    centres[name] = node ? XY{node->x, node->y} : XY{};
  }
  std::vector<PlacedEdge> edges;
  for (std::size_t i = 0; i < diagram.relationships.size(); ++i) {
    const Relationship& relationship = diagram.relationships[i];
    const layout::GraphEdge* edge = graph.edge(relationship.left, relationship.right, edge_names[i]);
    // Skipped relationships make this list shorter than the parsed one, which is why each edge
    // carries a pointer to its relationship instead of relying on its index.
    if (!edge) continue;
    edges.push_back({structural::edge_route(*edge), &relationship});
  }
  // The ends on one side of a box spread along it, each square to the side for the length of its
  // cardinality mark.
  const Direction down = Direction::TopToBottom;
  std::map<std::string, PortNode, std::less<>> port_boxes;
  for (const auto& [name, box] : boxes) {
    const XY c = centres.at(name);
    port_boxes.emplace(name, PortNode{{c.x, c.y}, box.width, box.height, PortOutline::Box, 0});
  }
  // The routes point at the edges' own point lists and are corrected in place. From here on the
  // edge list must not grow or shrink, or those pointers would dangle.
  std::vector<structural::BoxRoute> routes;
  for (PlacedEdge& edge : edges) {
    routes.push_back({&edge.points, edge.relationship->left, edge.relationship->right,
                      mark_stub(edge.relationship->left_cardinality), mark_stub(edge.relationship->right_cardinality)});
  }
  structural::square_route_ends(port_boxes, routes, down);
  // Lines that would run over each other move onto tracks of their own and off the other lines'
  // marks, and each label stands on its line clear of the boxes, the other lines and the labels
  // placed before it.
  auto entity_boxes = [&] {
    // Converts centre and size to left, top, right and bottom: a box of 100 by 52.75 at (200, 100)
    // becomes 150, 73.625, 250, 126.375.
    std::vector<LabelBox> out;
    for (const auto& [name, box] : boxes) {
      const XY c = centres.at(name);
      out.push_back({c.x - box.width / 2, c.y - box.height / 2, c.x + box.width / 2, c.y + box.height / 2});
    }
    return out;
  };
  std::vector<structural::RelationLine> lines;
  for (PlacedEdge& edge : edges) {
    const Relationship& r = *edge.relationship;
    structural::RelationLine line{&edge.points, mark_stub(r.left_cardinality), mark_stub(r.right_cardinality)};
    line.start_mark = mark_reach(r.left_cardinality);
    line.end_mark = mark_reach(r.right_cardinality);
    line.mark_width = kMarkWidth;
    if (edge.has_label && !edge.relationship->label.empty()) {
      // Handing over the address lets the arrangement move the label itself; the writer later
      // reads the same field. The size includes the padding on both sides and so equals the
      // background rectangle drawn below.
      line.label_centre = &edge.label_centre;
      line.label_width = edge.label_width + 2 * kLabelPadding;
      line.label_height = kLabelBoxHeight;
    }
    lines.push_back(line);
  }
  structural::arrange_relation_lines(lines, entity_boxes(), kLineSpacing);
  // Where a line still runs through another's mark (the gap beside a box too full of lines for
  // them to keep off its marks), the gap widens beside that box, holding what lies there further
  // from it, as often as that takes marks out of the lines' way. The lines stay as they were
  // arranged: a wider gap only holds them further apart.
  std::vector<XY> crossed = structural::marks_crossed(lines, kMarkCrossing);
  for (int round = 0; round < kWidenings && !crossed.empty(); ++round) {
    // Rebuilt each round, because the previous round may have moved the centres.
    std::vector<std::pair<XY, XY>> spans;
    for (const auto& [name, box] : boxes) spans.push_back({centres.at(name), {box.width, box.height}});
    std::vector<structural::RankGap> gaps = structural::rank_gaps(spans, down);
    bool wider = false;
    // The call stands before "|| wider" on purpose: the other way round, the first success would
    // short-circuit the rest and leave the remaining crossings without their widening.
    for (const XY& p : crossed) wider = structural::widen_beside_box(gaps, p, down, kRankWidening, 1) || wider;
    if (!wider) break;
    // Kept so that a round that does not help can be undone as a whole.
    const std::map<std::string, XY> kept_centres = centres;
    const std::vector<PlacedEdge> kept_edges = edges;
    const structural::Widening widened(gaps, down);
    // Centres, line points and label centres go through the same mapping. Leaving one out would
    // part the lines from their boxes or the labels from their lines.
    for (auto& [name, c] : centres) c = widened(c);
    for (PlacedEdge& edge : edges) {
      for (XY& p : edge.points) p = widened(p);
      edge.label_centre = widened(edge.label_centre);
    }
    // The lines still point at the edges just moved, so this counts the crossings at the new
    // positions without rebuilding them.
    std::vector<XY> still = structural::marks_crossed(lines, kMarkCrossing);
    // A round is kept only if it strictly lowers the count: from 3 crossings to 1 stays, from 3 to
    // 3 is undone and ends the loop.
    if (still.size() >= crossed.size()) {
      centres = kept_centres;
      edges = kept_edges;
      break;
    }
    crossed = std::move(still);
  }

  // Must follow the last change to centres and routes, since the page size written below comes
  // from here.
  const auto [width, height] = structural::fit_to_margin(centres, boxes, edges);

  const std::string& t = theme.text_color;
  const std::string& p = theme.primary_color;
  const std::string& b = theme.primary_border_color;
  const std::string& l = theme.line_color;
  std::string out;
  auto put = std::back_inserter(out);
  // The maximum width equals the view box width, so the drawing shrinks with its container but is
  // not enlarged beyond its own size.
  fmt::format_to(put,
                 "<svg aria-roledescription=\"er\" role=\"graphics-document document\" "
                 "viewBox=\"0 0 {0} {1}\" style=\"max-width: {0}px; background-color: {2};\" "
                 "class=\"erDiagram\" xmlns:xlink=\"{3}\" xmlns=\"{4}\" width=\"100%\" id=\"my-svg\">",
                 num(width), num(height), theme.background, kXlinkNamespace, kSvgNamespace);
  // Doubled braces come out as single CSS braces. The numbered fields are 0 text, 1 primary, 2
  // border and 3 line colour, in the order of the arguments at the end.
  fmt::format_to(put,
                 "<style>#my-svg {{font-family:\"trebuchet ms\",verdana,arial,sans-serif;font-size:16px;"
                 "fill:{0};}}#my-svg .entityBox {{fill:{1};stroke:{2};}}#my-svg .relationshipLine {{"
                 "stroke:{3};stroke-width:1;fill:none;}}#my-svg .marker {{fill:none !important;stroke:{3} "
                 "!important;stroke-width:1;}}#my-svg .edgeLabel .label {{fill:{2};font-size:14px;}}\n"
                 "         #my-svg .label {{font-family:\"trebuchet ms\",verdana,arial,sans-serif;"
                 "color:{0};}}#my-svg .label text, #my-svg span {{fill:{0};color:{0};}}#my-svg .node "
                 "rect, #my-svg .node circle, #my-svg .node ellipse, #my-svg .node polygon {{fill:{1};"
                 "stroke:{2};stroke-width:1px;}}#my-svg .divider {{stroke:{2};stroke-width:1;}}</style>",
                 t, p, b, l);
  out += "<defs>";
  write_markers(out, l);
  out += "</defs><g><g class=\"edgePaths\">";
  for (const PlacedEdge& edge : edges) {
    const Relationship& r = *edge.relationship;
    // The layout edge was set from left to right, so the left cardinality belongs to the start
    // marker and the right one to the end marker.
    fmt::format_to(put,
                   "<path class=\"edge-thickness-normal relationshipLine\" d=\"{}\" "
                   "marker-start=\"url(#my-svg_er-{}Start)\" marker-end=\"url(#my-svg_er-{}End)\" "
                   "style=\"fill:none;\"{}/>",
                   structural::polyline_path(edge.points), marker_name(r.left_cardinality),
                   marker_name(r.right_cardinality), r.dashed ? " stroke-dasharray=\"8,8\"" : "");
  }
  // After every line, each label on a box of the background: no line runs through its letters.
  out += "</g><g class=\"edgeLabels\">";
  for (const PlacedEdge& edge : edges) {
    if (!edge.has_label || edge.relationship->label.empty()) continue;
    // The rectangle is centred on the group's origin: a label width of 50 gives a box 58 wide
    // starting at -29.
    const double box_width = edge.label_width + 2 * kLabelPadding;
    fmt::format_to(put,
                   "<g transform=\"translate({}, {})\" class=\"edgeLabel\"><rect x=\"{}\" y=\"{}\" "
                   "width=\"{}\" height=\"{}\" fill=\"{}\" stroke=\"none\" class=\"labelBkg\"/>"
                   "<text x=\"0\" y=\"0\" text-anchor=\"middle\" dominant-baseline=\"middle\" fill=\"{}\" "
                   "style=\"font-size:14px\">{}</text></g>",
                   num(edge.label_centre.x), num(edge.label_centre.y), num(-box_width / 2),
                   num(-kLabelBoxHeight / 2), num(box_width), num(kLabelBoxHeight), theme.background, t,
                   escape_xml_named(edge.relationship->label));
  }
  // The boxes have to come after the lines, because their fill covers the inner half of each foot.
  out += "</g><g class=\"nodes\">";
  const RowFills fills = row_fills(theme);
  for (const auto& [name, entity] : diagram.entities) {
    const EntityBox& box = boxes.at(name);
    const XY centre = centres.at(name);
    // Everything in the group is relative to the box centre, to which the translate moves it.
    const double left = -box.width / 2;
    const double top = -box.height / 2;
    fmt::format_to(put,
                   "<g transform=\"translate({},{})\" id=\"entity-{}\" class=\"node default\"><rect "
                   "x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" class=\"entityBox\" rx=\"0\" ry=\"0\"/>"
                   "<text x=\"0\" y=\"{}\" text-anchor=\"middle\" dominant-baseline=\"middle\" "
                   "fill=\"{}\" class=\"er entityLabel\">{}</text>",
                   num(centre.x), num(centre.y), escape_xml_named(name), num(left), num(top),
                   num(box.width), num(box.height), num(top + kHeaderHeight / 2), t,
                   escape_xml_named(name));
    if (!entity.attributes.empty()) {
      const double first_row = top + kHeaderHeight;
      fmt::format_to(put, "<line x1=\"{0}\" y1=\"{1}\" x2=\"{2}\" y2=\"{1}\" class=\"divider\"/>", num(left),
                     num(first_row), num(box.width / 2));
      // Runs from the header's lower edge to the box's lower border. With two attributes the top
      // is -64.125, the rows start at -21.375 and 21.375, and the last ends at 64.125.
      double y = first_row;
      for (std::size_t i = 0; i < entity.attributes.size(); ++i) {
        const double r = box.rows[i];
        const bool odd = i % 2 == 0;
        fmt::format_to(put,
                       "<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" style=\"fill:{};stroke:{}\" "
                       "class=\"er attributeBox{}\"/>",
                       num(left), num(y), num(box.width), num(r), odd ? fills.odd : fills.even, b,
                       odd ? "Odd" : "Even");
        // The first row needs no faint line, as the full divider under the header already marks
        // its top.
        if (i >= 1) {
          fmt::format_to(put,
                         "<line x1=\"{0}\" y1=\"{1}\" x2=\"{2}\" y2=\"{1}\" class=\"divider\" "
                         "style=\"stroke-opacity:0.3\"/>",
                         num(left), num(y), num(box.width / 2));
        }
        const Attribute& attribute = entity.attributes[i];
        // Pairs each column's text position with a pointer to its string, so one format call
        // serves both columns without copying the strings.
        for (const auto& [x, text] : {std::pair{left + 8, &attribute.type},
                                      std::pair{left + box.type_column + 8, &attribute.name}}) {
          fmt::format_to(put,
                         "<text x=\"{}\" y=\"{}\" text-anchor=\"start\" dominant-baseline=\"middle\" "
                         "fill=\"{}\" class=\"er entityLabel\">{}</text>",
                         num(x), num(y + r / 2), t, escape_xml_named(*text));
        }
        y += r;
      }
      // The divider between types and names is written after the rows, whose fills would otherwise
      // cover it.
      fmt::format_to(put, "<line x1=\"{0}\" y1=\"{1}\" x2=\"{0}\" y2=\"{2}\" class=\"divider\"/>",
                     num(left + box.type_column), num(first_row), num(box.height / 2));
    }
    out += "</g>";
  }
  out += "</g></g></svg>";
  return out;
}

}  // namespace orvex::diagram::er_diagram
