#include "diagram/structural/class_diagram.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "diagram/label_box.h"
#include "diagram/layout_model.h"
#include "diagram/mermaid_error.h"
#include "diagram/number_format.h"
#include "diagram/ports.h"
#include "diagram/source_text.h"
#include "diagram/structural/relation_lines.h"
#include "diagram/svg_text.h"
#include "diagram/text_width.h"
#include "diagram/unicode.h"
#include "layout/layout.h"

namespace orvex::diagram::class_diagram {
namespace {

using structural::Bounds;
using structural::XY;

// Class text escapes the apostrophe as the flowchart writer does.
std::string esc(std::string_view text) { return escape_xml(text, Apostrophe::Numeric); }

struct Operator {
  std::string_view token;
  RelationKind kind;
  SymbolEnd end;
};

constexpr std::array<Operator, 18> kOperators = {{
    {"<|--", RelationKind::Extension, SymbolEnd::From},
    {"--|>", RelationKind::Extension, SymbolEnd::To},
    {"*--", RelationKind::Composition, SymbolEnd::From},
    {"--*", RelationKind::Composition, SymbolEnd::To},
    {"*..", RelationKind::Composition, SymbolEnd::From},
    {"..*", RelationKind::Composition, SymbolEnd::To},
    {"o--", RelationKind::Aggregation, SymbolEnd::From},
    {"--o", RelationKind::Aggregation, SymbolEnd::To},
    {"o..", RelationKind::Aggregation, SymbolEnd::From},
    {"..o", RelationKind::Aggregation, SymbolEnd::To},
    {"-->", RelationKind::Association, SymbolEnd::To},
    {"<--", RelationKind::Association, SymbolEnd::From},
    {"<|..", RelationKind::Realization, SymbolEnd::From},
    {"..|>", RelationKind::Realization, SymbolEnd::To},
    {"..>", RelationKind::Dependency, SymbolEnd::To},
    {"<..", RelationKind::Dependency, SymbolEnd::From},
    {"--", RelationKind::Link, SymbolEnd::From},
    {"..", RelationKind::DashedLink, SymbolEnd::From},
}};

const Operator* find_operator(std::string_view word) {
  for (const Operator& op : kOperators) {
    if (op.token == word) return &op;
  }
  return nullptr;
}

[[noreturn]] void unrecognized(std::size_t number, std::string_view line) {
  throw MermaidError::parse(number, fmt::format("Unrecognized classDiagram line: {}", line)).error();
}

bool is_quoted(std::string_view word) {
  return word.size() >= 2 && word.front() == '"' && word.back() == '"';
}

std::string unquote(std::string_view word) {
  std::size_t first = word.find_first_not_of('"');
  if (first == std::string_view::npos) return {};
  std::size_t last = word.find_last_not_of('"');
  return std::string(word.substr(first, last - first + 1));
}

ClassInfo& ensure_class(ClassDiagram& diagram, std::string_view name) {
  auto [it, inserted] = diagram.classes.try_emplace(std::string(name));
  if (inserted) it->second.label = it->first;
  return it->second;
}

/// A line that is neither a class declaration nor a direction: a relation, or a member
/// statement "Name : member".
void parse_relation_line(ClassDiagram& diagram, std::set<std::string>& named,
                         std::string_view line, std::size_t number) {
  std::optional<std::string> label;
  std::string_view statement = line;
  if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view after = trim(line.substr(colon + 1));
    if (!after.empty()) label = std::string(after);
    statement = trim(line.substr(0, colon));
  }
  std::vector<std::string_view> words = split_words(statement);

  std::size_t k = words.size();
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (find_operator(words[i])) {
      k = i;
      break;
    }
  }
  if (k == words.size() || k == 0 || k + 1 >= words.size()) {
    if (words.size() == 1 && label) {
      ClassInfo& info = ensure_class(diagram, words[0]);
      classify_members(info.attributes, info.methods, {*label});
      return;
    }
    unrecognized(number, line);
  }
  const Operator& op = *find_operator(words[k]);

  // The class comes first. A quoted word right before the operator is the from-cardinality and
  // must then be the second word; other words between the class and the operator are ignored.
  std::optional<std::string> from_cardinality;
  if (is_quoted(words[k - 1])) {
    if (k != 2) unrecognized(number, line);
    from_cardinality = unquote(words[1]);
  }
  std::size_t to_index = k + 1;
  std::optional<std::string> to_cardinality;
  if (is_quoted(words[to_index])) {
    to_cardinality = unquote(words[to_index]);
    ++to_index;
    if (to_index >= words.size()) unrecognized(number, line);
  }
  if (to_index + 1 != words.size()) unrecognized(number, line);

  ClassRelation relation;
  relation.from = std::string(words[0]);
  relation.to = std::string(words[to_index]);
  relation.label = std::move(label);
  relation.from_cardinality = std::move(from_cardinality);
  relation.to_cardinality = std::move(to_cardinality);
  relation.kind = op.kind;
  relation.symbol_end = op.end;
  named.insert(relation.from);
  named.insert(relation.to);
  diagram.relations.push_back(std::move(relation));
}

}  // namespace

void classify_members(std::vector<std::string>& attributes, std::vector<std::string>& methods,
                      const std::vector<std::string>& members) {
  for (const std::string& member : members) {
    if (member.find('(') != std::string::npos) {
      methods.push_back(member);
    } else {
      attributes.push_back(member);
    }
  }
}

ClassDiagram parse_class_diagram(std::string_view text) {
  const std::vector<std::string_view> lines = text_lines(text);
  ClassDiagram diagram;
  std::set<std::string> named;

  const std::optional<std::size_t> declaration =
      structural::find_declaration(lines, "classDiagram");
  if (!declaration) return diagram;
  std::size_t i = *declaration + 1;

  while (i < lines.size()) {
    const std::size_t number = i + 1;
    std::string_view line = trim(lines[i]);
    ++i;
    if (line.empty()) continue;
    if (scalar_count(line) == 1) {
      parse_relation_line(diagram, named, line, number);
      continue;
    }
    if (is_comment(line)) continue;
    if (line.starts_with("direction ")) {
      std::string_view value = trim(line.substr(10));
      std::optional<Direction> direction = parse_direction(value);
      if (!direction) throw MermaidError::invalid_direction(std::string(value)).error();
      diagram.direction = *direction;
      continue;
    }
    if (line.starts_with("class ")) {
      std::string_view rest = trim(line.substr(6));
      if (!rest.ends_with("{")) {
        ensure_class(diagram, rest);
        continue;
      }
      std::string_view name = trim(rest.substr(0, rest.size() - 1));
      if (name.empty()) throw MermaidError::parse(number, "Expected class name before '{'").error();
      std::optional<std::string> annotation;
      std::vector<std::string> members;
      for (; i < lines.size(); ++i) {
        std::string_view member = trim(lines[i]);
        if (member == "}") {
          ++i;
          break;
        }
        if (member.empty() || is_comment(member)) continue;
        if (member.starts_with("<<") && member.ends_with(">>")) {
          annotation = std::string(member);
        } else {
          members.emplace_back(member);
        }
      }
      ClassInfo& info = ensure_class(diagram, name);
      info.annotation = std::move(annotation);
      classify_members(info.attributes, info.methods, members);
      continue;
    }
    parse_relation_line(diagram, named, line, number);
  }
  for (const std::string& name : named) ensure_class(diagram, name);
  return diagram;
}

std::string annotation_display(std::string_view annotation) {
  std::string_view inner = annotation;
  if (scalar_count(annotation) >= 4 && annotation.starts_with("<<") && annotation.ends_with(">>")) {
    inner = annotation.substr(2, annotation.size() - 4);
  }
  return fmt::format("\u00ab{}\u00bb", inner);
}

ClassBox measure_class(const ClassInfo& info) {
  double text_width = std::max(0.0, display_width_units(info.label) * 8 * 1.2857142857142858);
  if (info.annotation) {
    text_width = std::max(text_width, structural::text_width8(annotation_display(*info.annotation)));
  }
  for (const std::vector<std::string>* members : {&info.attributes, &info.methods}) {
    for (const std::string& member : *members) {
      text_width = std::max(text_width, structural::text_width8(member));
    }
  }

  const double a = info.annotation ? 24 : 0;
  const double na = static_cast<double>(info.attributes.size());
  const double nm = static_cast<double>(info.methods.size());
  const double s = na > 0 ? na * 27 + 48 : 24;

  ClassBox box;
  box.width = text_width + 24;
  box.height = nm > 0 ? a + 24 + s + nm * 27 + 24 : a + 24 + s + 6 + (na > 0 ? 24 : 12) + 24;
  const double top = -box.height / 2;
  if (info.annotation) box.annotation_y = top + 24;
  box.title_y = top + 24 + a;
  box.first_divider_y = top + 36 + a;
  box.attributes_y = box.first_divider_y + 24;
  box.second_divider_y = box.first_divider_y + (na > 0 ? na * 27 : 6) + 24;
  box.methods_y = box.second_divider_y + 24;
  return box;
}

namespace {

struct PlacedClass {
  const std::string* name;
  const ClassInfo* info;
  double x = 0;
  double y = 0;
  ClassBox box;
};

struct PlacedRelation {
  const ClassRelation* relation;
  std::vector<XY> points;
  XY label_centre;
  double label_width = 0;
};

// A cardinality beside its end of a relation line.
struct Cardinality {
  const std::string* text;
  XY centre;
  double width;
  bool on_line = false;  ///< stands on its own line, on a backdrop of the page's colour
  bool clear = true;         ///< it found a place that meets nothing
};

constexpr double kCardinalityAlong = 14;  // out from the box's border, to the text's middle
constexpr double kCardinalityGap = 5;     // between the line and the text
// The straight run of line a marked end keeps beyond its marker, so that the marker lies along
// its line rather than at a turn; an end without a marker keeps a shorter stub.
constexpr double kStraightPastMarker = 14;
constexpr double kPlainStub = 8;
// A relation label is measured as it is drawn, at 0.55 of the 16 px font a column (in whole
// units), and stands on a box 4 wider on either side and kLabelHeight high.
constexpr double kLabelColumn = 16 * 0.55;
constexpr double kLabelPadding = 4;
constexpr double kLabelHeight = 24;
// Between the tracks of two lines that would otherwise run over each other.
constexpr double kLineSpacing = 10;
// A marker reaches kMarkPast beyond its line's pulled-in end and is kMarkWidth wide.
constexpr double kMarkPast = 6;
constexpr double kMarkWidth = 14;

double label_width(std::string_view label) { return std::ceil(display_width_units(label) * kLabelColumn); }

bool has_start_marker(const ClassRelation& r) {
  return r.kind != RelationKind::Link && r.kind != RelationKind::DashedLink &&
         r.symbol_end == SymbolEnd::From;
}

bool has_end_marker(const ClassRelation& r) {
  return r.kind != RelationKind::Link && r.kind != RelationKind::DashedLink &&
         r.symbol_end == SymbolEnd::To;
}

bool is_dashed(RelationKind kind) {
  return kind == RelationKind::Realization || kind == RelationKind::Dependency ||
         kind == RelationKind::DashedLink;
}

/// The marker drawn at the symbol's end of the line.
std::string_view marker_id(const ClassRelation& r) {
  const bool start = r.symbol_end == SymbolEnd::From;
  switch (r.kind) {
    case RelationKind::Extension:
    case RelationKind::Realization: return start ? "extensionStart" : "extensionEnd";
    case RelationKind::Composition: return start ? "compositionStart" : "compositionEnd";
    case RelationKind::Aggregation: return start ? "aggregationStart" : "aggregationEnd";
    case RelationKind::Association:
    case RelationKind::Dependency: return start ? "dependencyStart" : "dependencyEnd";
    case RelationKind::Link:
    case RelationKind::DashedLink: break;
  }
  return {};
}

/// How far the marked end of the line is pulled in, so the marker's tip meets the box.
double marker_inset(RelationKind kind) {
  switch (kind) {
    case RelationKind::Extension:
    case RelationKind::Composition:
    case RelationKind::Aggregation:
    case RelationKind::Realization: return 17;
    case RelationKind::Association:
    case RelationKind::Dependency: return 6;
    case RelationKind::Link:
    case RelationKind::DashedLink: break;
  }
  return 0;
}

/// Where the ray from the box centre towards `toward` leaves the box; the top middle when
/// `toward` is the centre.
XY clip_to_box(XY centre, double half_width, double half_height, XY toward) {
  const double dx = toward.x - centre.x;
  const double dy = toward.y - centre.y;
  if (std::abs(dx) <= 0.000001 && std::abs(dy) <= 0.000001) {
    return {centre.x, centre.y - half_height};
  }
  double t = std::numeric_limits<double>::infinity();
  if (dx > 0) t = std::min(t, half_width / dx);
  if (dx < 0) t = std::min(t, -half_width / dx);
  if (dy > 0) t = std::min(t, half_height / dy);
  if (dy < 0) t = std::min(t, -half_height / dy);
  t = std::max(t, 0.0);
  return {centre.x + t * dx, centre.y + t * dy};
}

std::string colour_or(const std::string& colour, std::string_view fallback) {
  return colour.empty() ? std::string(fallback) : colour;
}

void write_marker(std::string& out, std::string_view id, std::string_view cls, int ref_x,
                  std::string_view shape) {
  const bool start = id.ends_with("Start");
  fmt::format_to(std::back_inserter(out),
                 "  <marker id=\"{}\" class=\"{}\" refX=\"{}\" refY=\"7\" markerWidth=\"{}\" "
                 "markerHeight=\"{}\" orient=\"auto\">{}</marker>\n",
                 id, cls, ref_x, start ? 190 : 20, start ? 240 : 28, shape);
}

std::string marker_path(std::string_view d, std::string_view fill, std::string_view stroke) {
  return fmt::format("<path d=\"{}\" fill=\"{}\" stroke=\"{}\" stroke-width=\"1\"/>", d, fill,
                     stroke);
}

// A cardinality's box: as wide as its text, kCardinalityHeight high.
constexpr double kCardinalityHeight = 16;
// Further places a cardinality may take when the first meets another text, a box or a line: each
// kCardinalityStep further out from its box, and each kCardinalityStep further aside from its line.
constexpr double kCardinalityStep = 12;
constexpr int kCardinalityTries = 6;
// The room kept between a cardinality and the other texts, boxes and lines.
constexpr double kCardinalityClearance = 2;
// A cardinality stands at most this share of its distance from the line's other end away from its
// own end.
constexpr double kOwnEndShare = 0.75;
// What a place costs, where none is clear, when it stands nearer another line than its own, as
// though that line ran through it.
constexpr double kMistaken = 1;
// How much a gap between ranks widens where a text finds no clear place in it, and how many
// arrangements are tried.
constexpr double kRankWidening = 40;
constexpr int kArrangements = 2;

// The point `distance` along a line from its first (at_start) or its last point; nothing when the
// line is not that long.
std::optional<XY> point_along(const std::vector<XY>& points, bool at_start, double distance) {
  for (std::size_t i = 0; i + 1 < points.size(); ++i) {
    const XY a = at_start ? points[i] : points[points.size() - 1 - i];
    const XY b = at_start ? points[i + 1] : points[points.size() - 2 - i];
    const double length = std::hypot(b.x - a.x, b.y - a.y);
    if (length >= distance && length > 0) {
      return XY{a.x + (b.x - a.x) * distance / length, a.y + (b.y - a.y) * distance / length};
    }
    distance -= length;
  }
  return std::nullopt;
}

// Where each cardinality stands: beside its end of its line, kCardinalityAlong out from the box's
// border in the direction the line leaves it, on the side of the box's middle first (so that it
// stays over the box's span); where that place meets a text placed before it, a box or a line,
// the other side, then further aside, then further out, until one is clear; with none clear, the
// one that meets the least, which is never a text's place while another is free.
// So two relations that leave one side of a box side by side keep their cardinalities apart.
// Every place it takes stands at its own end: nearer that end of its line than the other, and
// nearer its own class than the class at the other end, so that several relations between the
// same classes never read the wrong way round.
std::vector<Cardinality> place_cardinalities(const std::vector<PlacedRelation>& relations,
                                             const std::map<std::string, XY>& centres,
                                             const std::map<std::string, ClassBox>& boxes,
                                             structural::TakenSpace& taken) {
  // One end's text and the places it may take, nearest first: beside its line, then on it.
  struct Place {
    XY at;
    bool on_line = false;
  };
  struct End {
    const std::string* text = nullptr;
    const std::vector<XY>* line = nullptr;
    double width = 0;
    std::vector<Place> places;  // only those that read as this end's
    std::optional<XY> nearest;  // the first place beside it, whether it reads so or not
  };
  std::vector<End> ends;
  for (const PlacedRelation& r : relations) {
    const std::vector<XY>& points = r.points;
    if (points.size() < 2) continue;
    for (const bool at_start : {true, false}) {
      const std::optional<std::string>& text =
          at_start ? r.relation->from_cardinality : r.relation->to_cardinality;
      if (!text || text->empty()) continue;
      const XY end = at_start ? points.front() : points.back();
      const XY next = at_start ? points[1] : points[points.size() - 2];
      const double length = std::hypot(next.x - end.x, next.y - end.y);
      if (length == 0) continue;
      const XY away{(next.x - end.x) / length, (next.y - end.y) / length};
      XY across{-away.y, away.x};
      const std::string& own_class = at_start ? r.relation->from : r.relation->to;
      const std::string& other_class = at_start ? r.relation->to : r.relation->from;
      const XY centre = centres.at(own_class);
      if ((centre.x - end.x) * across.x + (centre.y - end.y) * across.y < 0) across = {-across.x, -across.y};
      End e{&*text, &points, structural::text_width8(*text), {}, {}};
      const double deep = std::fabs(away.x) * e.width / 2 + std::fabs(away.y) * kCardinalityHeight / 2;
      const double wide = std::fabs(across.x) * e.width / 2 + std::fabs(across.y) * kCardinalityHeight / 2;
      // Whether a place reads as this end's: well nearer it than the line's other end (whose marker
      // may yet pull the line in), and nearer its own class than the other (a relation of a class
      // to itself has one class at both ends).
      const XY far = at_start ? points.back() : points.front();
      auto distance_to_class = [&](XY c, const std::string& name) {
        const XY middle = centres.at(name);
        const ClassBox& box = boxes.at(name);
        const double dx = std::max(0.0, std::fabs(c.x - middle.x) - box.width / 2);
        const double dy = std::max(0.0, std::fabs(c.y - middle.y) - box.height / 2);
        return std::hypot(dx, dy);
      };
      auto at_own_end = [&](XY c) {
        if (std::hypot(c.x - end.x, c.y - end.y) >= kOwnEndShare * std::hypot(c.x - far.x, c.y - far.y)) return false;
        return own_class == other_class || distance_to_class(c, own_class) < distance_to_class(c, other_class);
      };
      // Out from the box and aside from the line, nearest first.
      for (int tries = 0; tries < 2 * kCardinalityTries; ++tries) {
        for (int out_step = 0; out_step <= tries; ++out_step) {
          const int aside_step = tries - out_step;
          if (out_step >= kCardinalityTries || aside_step >= kCardinalityTries) continue;
          const double along = std::max(kCardinalityAlong, kCardinalityClearance + deep) + kCardinalityStep * out_step;
          const double offset = kCardinalityGap + wide + kCardinalityStep * aside_step;
          for (const double side : {1.0, -1.0}) {
            const XY place{end.x + away.x * along + side * across.x * offset,
                           end.y + away.y * along + side * across.y * offset};
            if (!e.nearest) e.nearest = place;
            if (at_own_end(place)) e.places.push_back({place, false});
          }
        }
      }
      // Where the ends stand too close for a text beside its line (ends a marker's width apart
      // on a narrow box), it stands on its own line near its end, over a backdrop that hides the
      // line under it.
      for (int step = 0; step < kCardinalityTries; ++step) {
        const double along = std::max(kCardinalityAlong, kCardinalityClearance + deep) + kCardinalityStep * step;
        const std::optional<XY> place = point_along(points, at_start, along);
        if (place && at_own_end(*place)) e.places.push_back({*place, true});
      }
      ends.push_back(std::move(e));
    }
  }

  auto box_of = [](const End& e, XY c) {
    return LabelBox{c.x - e.width / 2, c.y - kCardinalityHeight / 2, c.x + e.width / 2, c.y + kCardinalityHeight / 2};
  };
  // A place is clear when it meets nothing (its own line, where it stands on it) and, beside its
  // line, stands nearer that line than any other, which it would otherwise seem to be.
  auto clear = [&](const End& e, const Place& p) {
    if (p.on_line) return taken.clear(box_of(e, p.at), kCardinalityClearance, e.line);
    return !taken.nearer_line(p.at, e.line) && taken.clear(box_of(e, p.at), kCardinalityClearance);
  };
  // The ends with the fewest clear places choose first, so that a text with one place left is not
  // crowded out of it by one that had others.
  std::vector<std::size_t> order(ends.size());
  std::vector<std::size_t> free(ends.size());
  for (std::size_t i = 0; i < ends.size(); ++i) {
    order[i] = i;
    free[i] = static_cast<std::size_t>(
        std::count_if(ends[i].places.begin(), ends[i].places.end(), [&](const Place& p) { return clear(ends[i], p); }));
  }
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return free[a] < free[b]; });

  std::vector<Cardinality> out(ends.size());
  for (const std::size_t i : order) {
    const End& e = ends[i];
    std::optional<Place> chosen;
    Place best{};
    double least = std::numeric_limits<double>::infinity();
    for (const Place& p : e.places) {
      if (clear(e, p)) {
        chosen = p;
        break;
      }
      // With none clear, the one that meets the least, a text counting most.
      const LabelBox box = box_of(e, p.at);
      const double cost = p.on_line ? taken.overlap(box, e.line)
                                    : taken.overlap(box) + (taken.nearer_line(p.at, e.line) ? kMistaken : 0);
      if (cost < least) {
        least = cost;
        best = p;
      }
    }
    const bool was_clear = chosen.has_value();
    // With no place at its own end (a line too short to have one), the nearest place beside it.
    if (!chosen && std::isinf(least) && e.nearest) chosen = Place{*e.nearest, false};
    const Place place = chosen.value_or(best);
    out[i] = Cardinality{e.text, place.at, e.width, place.on_line, was_clear};
    taken.add_box(box_of(e, place.at), true);
  }
  return out;
}

}  // namespace

std::string render_class_diagram_to_svg(std::string_view text, const MermaidTheme& theme) {
  const ClassDiagram diagram = parse_class_diagram(text);
  const std::string primary = colour_or(theme.primary_color, "#ECECFF");
  const std::string border = colour_or(theme.primary_border_color, "#9370DB");
  const std::string text_colour = colour_or(theme.text_color, "#333");
  const std::string line = colour_or(theme.line_color, "#333333");

  // Measure and lay out.
  std::map<std::string, ClassBox> boxes;
  layout::Graph graph = structural::new_layout_graph(diagram.direction, 50, 20, 50);
  for (const auto& [name, info] : diagram.classes) {
    ClassBox box = measure_class(info);
    structural::add_box_node(graph, name, box.width, box.height);
    boxes.emplace(name, box);
  }
  // Each relation gets a layout edge of its own, so that two relations between the same two
  // classes get routes and label places of their own.
  std::vector<std::optional<std::string>> edge_names;
  std::set<std::pair<std::string, std::string>> joined;
  for (std::size_t i = 0; i < diagram.relations.size(); ++i) {
    const ClassRelation& relation = diagram.relations[i];
    layout::GraphEdge edge;
    // The relation's ends leave and reach their ranks straight for as long as their markers need.
    if (has_start_marker(relation)) edge.tail_run = static_cast<std::uint16_t>(marker_inset(relation.kind) + kStraightPastMarker);
    if (has_end_marker(relation)) edge.head_run = static_cast<std::uint16_t>(marker_inset(relation.kind) + kStraightPastMarker);
    if (relation.label) {
      edge.width = static_cast<float>(label_width(*relation.label) + 2 * kLabelPadding);
      edge.height = static_cast<float>(kLabelHeight);
      edge.label_position = "c";
    }
    std::optional<std::string> name;
    if (!joined.emplace(relation.from, relation.to).second) name = "parallel " + std::to_string(i);
    graph.set_edge(relation.from, relation.to, std::move(edge), name);
    edge_names.push_back(std::move(name));
  }
  layout::layout(graph);

  std::vector<PlacedClass> classes;
  std::map<std::string, XY> centres;
  for (const auto& [name, info] : diagram.classes) {
    PlacedClass placed{&name, &info, 0, 0, boxes.at(name)};
    if (const layout::GraphNode* node = graph.node(name)) {
      placed.x = node->x;
      placed.y = node->y;
    }
    centres[name] = {placed.x, placed.y};
    classes.push_back(placed);
  }

  std::vector<PlacedRelation> relations;
  for (std::size_t i = 0; i < diagram.relations.size(); ++i) {
    const ClassRelation& relation = diagram.relations[i];
    const layout::GraphEdge* edge = graph.edge(relation.from, relation.to, edge_names[i]);
    if (!edge) continue;
    PlacedRelation placed{&relation, structural::edge_points(*edge), {edge->x, edge->y}, 0};
    if (relation.label) placed.label_width = label_width(*relation.label);
    std::vector<XY>& points = placed.points;
    if (points.size() >= 2) {
      const ClassBox& from = boxes.at(relation.from);
      const ClassBox& to = boxes.at(relation.to);
      points.front() = clip_to_box(centres.at(relation.from), from.width / 2, from.height / 2, points[1]);
      points.back() = clip_to_box(centres.at(relation.to), to.width / 2, to.height / 2,
                                  points[points.size() - 2]);
    }
    relations.push_back(std::move(placed));
  }

  // One arrangement over the classes as placed, with the gaps between their ranks widened by
  // `gaps`: the ends on one side of a box spread along it, each square to its side for at least
  // the length of its marker (drawn along that stretch with its tip on the border); lines that
  // would run over each other on tracks of their own; each label on its line clear of the boxes,
  // the other lines and the labels placed before it; each cardinality at its end clear of all of
  // them. It notes where the layout put each text that found no clear place.
  struct Arrangement {
    std::vector<PlacedClass> classes;
    std::map<std::string, XY> centres;
    std::vector<PlacedRelation> relations;
    std::vector<Cardinality> cardinalities;
    std::vector<XY> crowded;
  };
  auto arrange = [&](const std::vector<structural::RankGap>& gaps) {
    Arrangement a{classes, centres, relations, {}, {}};
    const structural::Widening widened(gaps, diagram.direction);
    for (PlacedClass& c : a.classes) {
      const XY moved = widened({c.x, c.y});
      c.x = moved.x;
      c.y = moved.y;
      a.centres[*c.name] = moved;
    }
    for (PlacedRelation& r : a.relations) {
      for (XY& p : r.points) p = widened(p);
      r.label_centre = widened(r.label_centre);
    }
    std::map<std::string, PortNode, std::less<>> port_boxes;
    for (const PlacedClass& c : a.classes) {
      port_boxes.emplace(*c.name, PortNode{{c.x, c.y}, c.box.width, c.box.height, PortOutline::Box, 0});
    }
    std::vector<structural::BoxRoute> routes;
    for (PlacedRelation& r : a.relations) {
      if (r.points.size() < 2) continue;
      const double inset = marker_inset(r.relation->kind);
      routes.push_back({&r.points, r.relation->from, r.relation->to,
                        has_start_marker(*r.relation) ? inset + kStraightPastMarker : kPlainStub,
                        has_end_marker(*r.relation) ? inset + kStraightPastMarker : kPlainStub});
    }
    structural::square_route_ends(port_boxes, routes, diagram.direction);

    std::vector<LabelBox> class_boxes;
    for (const PlacedClass& c : a.classes) {
      class_boxes.push_back({c.x - c.box.width / 2, c.y - c.box.height / 2, c.x + c.box.width / 2, c.y + c.box.height / 2});
    }
    std::vector<structural::RelationLine> lines;
    for (std::size_t i = 0, route = 0; i < a.relations.size(); ++i) {
      PlacedRelation& r = a.relations[i];
      structural::RelationLine line{&r.points};
      if (r.points.size() >= 2) {
        line.start_stub = routes[route].start_stub;
        line.end_stub = routes[route].end_stub;
        ++route;
      }
      if (!r.points.empty() && r.relation->label) {
        line.label_centre = &r.label_centre;
        line.label_width = r.label_width + 2 * kLabelPadding;
        line.label_height = kLabelHeight;
      }
      // The marker lies along the line from the border, its length the line's pull and a few
      // units more (the tip of an arrow reaches past the line's end).
      const double mark = marker_inset(r.relation->kind) + kMarkPast;
      if (has_start_marker(*r.relation)) line.start_mark = mark;
      if (has_end_marker(*r.relation)) line.end_mark = mark;
      line.mark_width = kMarkWidth;
      lines.push_back(line);
    }
    structural::TakenSpace taken = structural::arrange_relation_lines(lines, class_boxes, kLineSpacing);
    // The labels that meet a box or another line.
    structural::TakenSpace drawn;
    for (const LabelBox& box : class_boxes) drawn.add_box(box, false);
    for (const PlacedRelation& r : a.relations) drawn.add_line(&r.points);
    for (std::size_t i = 0; i < a.relations.size(); ++i) {
      const PlacedRelation& r = a.relations[i];
      if (r.points.empty() || !r.relation->label) continue;
      const double w = r.label_width + 2 * kLabelPadding;
      const LabelBox box{r.label_centre.x - w / 2, r.label_centre.y - kLabelHeight / 2, r.label_centre.x + w / 2,
                         r.label_centre.y + kLabelHeight / 2};
      if (!drawn.clear(box, 0, &r.points)) a.crowded.push_back(widened.back(r.label_centre));
    }
    a.cardinalities = place_cardinalities(a.relations, a.centres, boxes, taken);
    for (const Cardinality& c : a.cardinalities) {
      if (!c.clear) a.crowded.push_back(widened.back(c.centre));
    }
    for (PlacedRelation& r : a.relations) {
      if (r.points.size() < 2) continue;
      if (has_start_marker(*r.relation)) structural::pull_in(r.points, true, marker_inset(r.relation->kind));
      if (has_end_marker(*r.relation)) structural::pull_in(r.points, false, marker_inset(r.relation->kind));
    }
    return a;
  };
  // Where a text finds no clear place, the gap between ranks that holds it widens and the
  // drawing is arranged again; the arrangement with fewest such texts is drawn. The layout
  // runs once: a wider gap moves only what lies beyond it.
  std::vector<std::pair<XY, XY>> spans;
  for (const PlacedClass& c : classes) spans.push_back({{c.x, c.y}, {c.box.width, c.box.height}});
  std::vector<structural::RankGap> gaps = structural::rank_gaps(spans, diagram.direction);
  Arrangement chosen = arrange(gaps);
  std::vector<XY> crowded = chosen.crowded;
  for (int round = 1; round < kArrangements && !crowded.empty(); ++round) {
    bool wider = false;
    for (const XY& p : crowded) wider = structural::widen_gap_at(gaps, p, diagram.direction, kRankWidening, round) || wider;
    if (!wider) break;
    Arrangement again = arrange(gaps);
    crowded = again.crowded;
    if (again.crowded.size() < chosen.crowded.size()) chosen = std::move(again);
  }
  classes = std::move(chosen.classes);
  centres = std::move(chosen.centres);
  relations = std::move(chosen.relations);
  std::vector<Cardinality> cardinalities = std::move(chosen.cardinalities);

  // Canvas: everything drawn (the class boxes, the lines, their labels and cardinalities) with a
  // margin of 8 on each side, at least 100 by 100.
  double width = 100;
  double height = 100;
  if (!classes.empty()) {
    Bounds bounds;
    for (const PlacedClass& c : classes) bounds.add_box(c.x, c.y, c.box.width, c.box.height);
    for (const PlacedRelation& r : relations) {
      for (const XY& p : r.points) bounds.add(p.x, p.y);
      if (!r.points.empty() && r.relation->label) {
        bounds.add_box(r.label_centre.x, r.label_centre.y, r.label_width + 2 * kLabelPadding, kLabelHeight);
      }
    }
    for (const Cardinality& c : cardinalities) bounds.add_box(c.centre.x, c.centre.y, c.width, kCardinalityHeight);
    const double dx = 8 - bounds.min_x;
    const double dy = 8 - bounds.min_y;
    if (dx != 0 || dy != 0) {
      for (PlacedClass& c : classes) c = PlacedClass{c.name, c.info, c.x + dx, c.y + dy, c.box};
      for (PlacedRelation& r : relations) {
        for (XY& p : r.points) p = {p.x + dx, p.y + dy};
        r.label_centre = {r.label_centre.x + dx, r.label_centre.y + dy};
      }
      for (Cardinality& c : cardinalities) c.centre = {c.centre.x + dx, c.centre.y + dy};
    }
    width = std::max(bounds.max_x - bounds.min_x + 16, 100.0);
    height = std::max(bounds.max_y - bounds.min_y + 16, 100.0);
  }

  std::string out;
  auto put = std::back_inserter(out);
  fmt::format_to(put,
                 "<svg xmlns=\"{}\" class=\"classDiagram\" viewBox=\"0 0 {} {}\" "
                 "role=\"graphics-document document\" aria-roledescription=\"class\" "
                 "style=\"background-color: {};\">\n",
                 kSvgNamespace, format_fixed(width, 0), format_fixed(height, 0),
                 esc(colour_or(theme.background, "#ffffff")));
  fmt::format_to(put,
                 "<style>\n"
                 "svg {{ font-family: \"trebuchet ms\", verdana, arial, sans-serif; font-size: 16px; "
                 "fill: {}; }}\n"
                 ".classTitle {{ font-weight: bolder; font-size: 18px; }}\n"
                 ".classMember {{ font-size: 14px; }}\n"
                 ".classAnnotation {{ font-size: 14px; }}\n"
                 "</style>\n",
                 text_colour);

  out += "<defs>\n";
  write_marker(out, "extensionStart", "marker extension", 18,
               marker_path("M 1,7 L18,13 V 1 Z", "transparent", line));
  write_marker(out, "extensionEnd", "marker extension", 1,
               marker_path("M 1,1 V 13 L18,7 Z", "transparent", line));
  write_marker(out, "dependencyEnd", "marker dependency", 13,
               marker_path("M 18,7 L9,13 L14,7 L9,1 Z", line, line));
  write_marker(out, "dependencyStart", "marker dependency", 6,
               marker_path("M 5,7 L9,13 L1,7 L9,1 Z", line, line));
  write_marker(out, "compositionStart", "marker composition", 18,
               marker_path("M 18,7 L9,13 L1,7 L9,1 Z", line, line));
  write_marker(out, "compositionEnd", "marker composition", 1,
               marker_path("M 18,7 L9,13 L1,7 L9,1 Z", line, line));
  write_marker(out, "aggregationStart", "marker aggregation", 18,
               marker_path("M 18,7 L9,13 L1,7 L9,1 Z", "transparent", line));
  write_marker(out, "aggregationEnd", "marker aggregation", 1,
               marker_path("M 18,7 L9,13 L1,7 L9,1 Z", "transparent", line));
  write_marker(out, "lollipopStart", "marker lollipop", 13,
               fmt::format("<circle cx=\"7\" cy=\"7\" r=\"6\" fill=\"{}\" stroke=\"{}\" "
                           "stroke-width=\"1\"/>",
                           primary, line));
  out += "</defs>\n";

  for (const PlacedClass& c : classes) {
    const ClassBox& b = c.box;
    const double left = -b.width / 2;
    const double top = -b.height / 2;
    fmt::format_to(put, "<g class=\"node default\" id=\"classId-{}\" transform=\"translate({},{})\">\n",
                   esc(*c.name), num(c.x), num(c.y));
    fmt::format_to(put, "  <rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"{}\" stroke=\"none\"/>\n",
                   num(left), num(top), num(b.width), num(b.height), primary);
    fmt::format_to(put,
                   "  <rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"none\" stroke=\"{}\" "
                   "stroke-width=\"1\"/>\n",
                   num(left), num(top), num(b.width), num(b.height), border);
    if (c.info->annotation && b.annotation_y) {
      fmt::format_to(put,
                     "  <text x=\"0\" y=\"{}\" text-anchor=\"middle\" dominant-baseline=\"central\" "
                     "class=\"classAnnotation\" fill=\"{}\">{}</text>\n",
                     num(*b.annotation_y), text_colour,
                     esc(annotation_display(*c.info->annotation)));
    }
    fmt::format_to(put,
                   "  <text x=\"0\" y=\"{}\" text-anchor=\"middle\" dominant-baseline=\"central\" "
                   "class=\"classTitle\" fill=\"{}\">{}</text>\n",
                   num(b.title_y), text_colour, esc(*c.name));
    auto divider = [&](double y) {
      fmt::format_to(put, "  <line x1=\"{}\" y1=\"{}\" x2=\"{}\" y2=\"{}\" stroke=\"{}\" stroke-width=\"1\"/>\n",
                     num(left), num(y), num(b.width / 2), num(y), border);
    };
    auto members = [&](const std::vector<std::string>& texts, double first_y) {
      for (std::size_t row = 0; row < texts.size(); ++row) {
        fmt::format_to(put,
                       "  <text x=\"{}\" y=\"{}\" text-anchor=\"start\" dominant-baseline=\"central\" "
                       "class=\"classMember\" fill=\"{}\">{}</text>\n",
                       num(12 - b.width / 2), num(first_y + 27 * static_cast<double>(row)),
                       text_colour, esc(texts[row]));
      }
    };
    divider(b.first_divider_y);
    members(c.info->attributes, b.attributes_y);
    divider(b.second_divider_y);
    members(c.info->methods, b.methods_y);
    out += "</g>\n";
  }

  for (const PlacedRelation& r : relations) {
    if (r.points.empty()) continue;
    const ClassRelation& relation = *r.relation;
    std::string data;
    for (std::size_t p = 0; p < r.points.size(); ++p) {
      data += p == 0 ? 'M' : 'L';
      append_fixed(data, r.points[p].x, 1);
      data += ',';
      append_fixed(data, r.points[p].y, 1);
    }
    std::string extras;
    if (is_dashed(relation.kind)) extras += " stroke-dasharray=\"3\"";
    if (has_start_marker(relation)) extras += fmt::format(" marker-start=\"url(#{})\"", marker_id(relation));
    if (has_end_marker(relation)) extras += fmt::format(" marker-end=\"url(#{})\"", marker_id(relation));
    fmt::format_to(put, "<path d=\"{}\" class=\"relation\" stroke=\"{}\" stroke-width=\"1\" fill=\"none\"{}/>\n",
                   data, line, extras);
  }
  // Every line first, then each label on an opaque box: no relation runs through another's label.
  for (const PlacedRelation& r : relations) {
    if (r.points.empty() || !r.relation->label) continue;
    const XY c = r.label_centre;
    fmt::format_to(put,
                   "<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"24\" fill=\"{}\" stroke=\"none\" "
                   "class=\"labelBkg\"/>\n",
                   num(c.x - r.label_width / 2 - kLabelPadding), num(c.y - kLabelHeight / 2),
                   num(r.label_width + 2 * kLabelPadding), primary);
    fmt::format_to(put,
                   "<text x=\"{}\" y=\"{}\" text-anchor=\"middle\" dominant-baseline=\"central\" "
                   "fill=\"{}\">{}</text>\n",
                   num(c.x), num(c.y), text_colour, esc(*r.relation->label));
  }
  const std::string backdrop = esc(colour_or(theme.background, "#ffffff"));
  for (const Cardinality& c : cardinalities) {
    if (c.on_line) {
      fmt::format_to(put,
                     "<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"{}\" stroke=\"none\" "
                     "class=\"labelBkg\"/>\n",
                     num(c.centre.x - c.width / 2), num(c.centre.y - kCardinalityHeight / 2), num(c.width),
                     num(kCardinalityHeight), backdrop);
    }
    fmt::format_to(put,
                   "<text x=\"{}\" y=\"{}\" text-anchor=\"middle\" dominant-baseline=\"central\" "
                   "class=\"cardinality\" font-size=\"14\" fill=\"{}\">{}</text>\n",
                   num(c.centre.x), num(c.centre.y), text_colour, esc(*c.text));
  }
  out += "</svg>\n";
  return out;
}

}  // namespace orvex::diagram::class_diagram
