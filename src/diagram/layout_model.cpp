/*
 * Turns a flowchart statement tree into the tables a layout run works from, and supplies the text
 * measurements and plane geometry that go with them. Building a LayoutEngine does the gathering:
 * it first settles whether the graph uses state shapes and which ids are subgraphs, then walks the
 * statements to record nodes, edges, parents and styles, and last gives ports to edges that join a
 * subgraph with something inside it. That order matters, because node sizes depend on the state
 * flag and edge ends are checked against the subgraph ids. The two compute functions build an
 * engine from default or configured options and hand over to compute_with_dagre. The functions at
 * the end work on points and boxes alone and share no state with the engine.
 */
#include "diagram/layout_model.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "diagram/text_width.h"
#include "diagram/unicode.h"

namespace orvex::diagram {
namespace {

bool is_state_shape(NodeShape shape) {
  return shape == NodeShape::StateStart || shape == NodeShape::StateEnd ||
         shape == NodeShape::ForkJoin;
}

// Calls `visit` with every statement of the tree, the contents of subgraphs included, with an
// explicit stack so that nesting depth never reaches the call stack.
template <class F>
void visit_statements(const std::vector<Statement>& statements, F&& visit) {
  std::vector<const std::vector<Statement>*> pending{&statements};
  while (!pending.empty()) {
    const std::vector<Statement>* list = pending.back();
    pending.pop_back();
    for (const Statement& statement : *list) {
      visit(statement);
      if (const auto* subgraph = std::get_if<Subgraph>(&statement.value)) {
        pending.push_back(&subgraph->statements);
      }
    }
  }
}

// The ids of the subgraph statements, at any depth, that hold at least one statement.
std::set<std::string> subgraph_ids_with_contents(const std::vector<Statement>& statements) {
  std::set<std::string> ids;
  visit_statements(statements, [&](const Statement& statement) {
    const auto* subgraph = std::get_if<Subgraph>(&statement.value);
    if (subgraph && !subgraph->statements.empty()) ids.insert(subgraph->id);
  });
  return ids;
}

}  // namespace

double distance(Point a, Point b) {
  double dx = b.x - a.x;
  double dy = b.y - a.y;
  return std::sqrt(dx * dx + dy * dy);
}

void LayoutNodeTable::add(LayoutNode node) {
  // On a repeated id emplace changes nothing and returns the existing entry, so the new node
  // overwrites the old one in its slot and keeps its place in the list. The id is copied into the
  // index before the node is moved from.
  auto [it, inserted] = index_.emplace(node.id, list_.size());
  if (inserted) {
    list_.push_back(std::move(node));
  } else {
    list_[it->second] = std::move(node);
  }
}

const LayoutNode* LayoutNodeTable::find(const std::string& id) const {
  auto it = index_.find(id);
  return it == index_.end() ? nullptr : &list_[it->second];
}

// The pointer leads into list_ itself, so do not hold it across a call to add, which may grow the
// list or overwrite that entry.
LayoutNode* LayoutNodeTable::find(const std::string& id) {
  auto it = index_.find(id);
  return it == index_.end() ? nullptr : &list_[it->second];
}

// One such shape at any depth switches the whole graph to state sizing: a narrower character width
// and other rules for rounded and rhombus nodes.
bool graph_contains_state_shapes(const std::vector<Statement>& statements) {
  bool found = false;
  visit_statements(statements, [&](const Statement& statement) {
    const auto* node = std::get_if<Node>(&statement.value);
    found = found || (node && is_state_shape(node->shape));
  });
  return found;
}

LayoutEngine::LayoutEngine(const FlowchartGraph& graph, LayoutOptions options)
    : graph_(graph), options_(options) {
  is_state_diagram_ = graph_contains_state_shapes(graph.statements);
  // Collected ahead of the main walk so that an edge naming a subgraph declared further down does
  // not create a node with the same id.
  subgraph_ids_ = subgraph_ids_with_contents(graph.statements);
  collect_nodes_and_edges();
  place_frame_ports();
}

// Handles edges where one end is nested in the other. The port belongs to the enclosing end, and
// outward is true when that end is the edge's source. Ports are keyed by index into edges_, so
// edges must not be reordered or removed afterwards.
void LayoutEngine::place_frame_ports() {
  for (std::size_t i = 0; i < edges_.size(); ++i) {
    const EdgeInfo& edge = edges_[i];
    const bool outward = nested_in(edge.to, edge.from);
    if (!outward && !nested_in(edge.from, edge.to)) continue;
    std::string id = "\x1f" + std::to_string(i);
    while (nodes_.count(id) || subgraph_ids_.count(id)) id += '\x1f';
    // This copies the id and has to come before the next statement, which moves it away.
    port_edges_.emplace(id, i);
    ports_.emplace(i, FramePort{std::move(id), outward ? edge.from : edge.to, outward});
  }
}

// Climbs from inner through its enclosing subgraphs and returns the last one that neither is nor
// contains other, or nothing if there is none. For a node in B, with B inside C and other outside
// both, the answer is C. A subgraph passed as inner counts as the first candidate itself.
std::optional<std::string> LayoutEngine::outermost_left(const std::string& inner,
                                                        const std::string& other) const {
  std::optional<std::string> found;
  std::set<std::string> seen;
  std::optional<std::string> at;
  if (is_subgraph(inner)) {
    at = inner;
  } else if (auto it = node_parent_.find(inner); it != node_parent_.end()) {
    at = it->second;
  }
  // The seen set ends the climb if repeated subgraph ids make the parent chain loop.
  while (at && seen.insert(*at).second && other != *at && !nested_in(other, *at)) {
    found = at;
    const auto info = std::find_if(subgraphs_.begin(), subgraphs_.end(),
                                   [&](const SubgraphInfo& s) { return s.id == *at; });
    at = info == subgraphs_.end() ? std::nullopt : info->parent;
  }
  return found;
}

// Walks the statements in order, subgraph contents right after their subgraph, with an explicit
// stack so that nesting depth never reaches the call stack.
void LayoutEngine::collect_nodes_and_edges() {
  struct Level {
    const std::vector<Statement>* statements;
    std::size_t next;
    std::optional<std::string> parent;
  };
  std::vector<Level> stack;
  stack.push_back({&graph_.statements, 0, std::nullopt});
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.next == level.statements->size()) {
      stack.pop_back();
      continue;
    }
    // The index advances before a subgraph is pushed, so this level resumes at the following
    // statement once the contents are done.
    const Statement& statement = (*level.statements)[level.next++];
    const std::optional<std::string>& parent = level.parent;
    if (const auto* node = std::get_if<Node>(&statement.value)) {
      if (subgraph_ids_.count(node->id)) continue;
      auto existing = nodes_.find(node->id);
      // A repeated mention without a label changes nothing, while one with a label replaces text,
      // size and shape. The order number stays that of the first mention, even if that was only an
      // edge end.
      if (existing == nodes_.end() || node->label) {
        std::string text = node->label ? *node->label : node->id;
        auto [width, height] = measure_node(text, node->shape);
        std::uint32_t order = existing != nodes_.end() ? existing->second.order : next_order_++;
        nodes_[node->id] = NodeInfo{node->id, std::move(text), width, height, order, node->shape};
      }
      // The first subgraph to mention a node keeps it. A mention at top level records no parent,
      // so a later subgraph can still claim the node.
      if (parent && !node_parent_.count(node->id)) node_parent_[node->id] = *parent;
    } else if (const auto* edge = std::get_if<Edge>(&statement.value)) {
      ensure_node_exists(edge->from);
      ensure_node_exists(edge->to);
      if (parent) {
        for (const std::string* id : {&edge->from, &edge->to}) {
          if (!subgraph_ids_.count(*id) && !node_parent_.count(*id)) node_parent_[*id] = *parent;
        }
      }
      outgoing_[edge->from].push_back(edge->to);
      incoming_[edge->to].push_back(edge->from);
      edges_.push_back(EdgeInfo{edge->from, edge->to, edge->label, edge->kind});
    } else if (const auto* subgraph = std::get_if<Subgraph>(&statement.value)) {
      subgraphs_.push_back(
          SubgraphInfo{subgraph->id, subgraph->title ? subgraph->title : subgraph->id, parent});
      // An empty subgraph was left out of the earlier set, so its id counts as a subgraph only
      // from here on.
      subgraph_ids_.insert(subgraph->id);
      std::string child_parent = subgraph->id;
      // Pushing can reallocate the stack and leave level and parent dangling, so neither may be
      // used after this line.
      stack.push_back({&subgraph->statements, 0, std::move(child_parent)});
    } else if (const auto* style = std::get_if<StyleStatement>(&statement.value)) {
      // A later style statement for the same id replaces the earlier list as a whole; the two are
      // not merged.
      styles_[style->node_id] = style->styles;
    }
  }
}

void LayoutEngine::ensure_node_exists(const std::string& id) {
  if (subgraph_ids_.count(id) || nodes_.count(id)) return;
  auto [width, height] = measure_node(id, NodeShape::Rectangle);
  nodes_[id] = NodeInfo{id, id, width, height, next_order_++, NodeShape::Rectangle};
}

double LayoutEngine::text_font_size() const {
  double fs = options_.font_size;
  // Zero, negative, infinite and NaN sizes all fall back to 14.
  return fs > 0 && std::isfinite(fs) ? fs : 14;
}

double LayoutEngine::char_width() const {
  double fs = text_font_size();
  return is_state_diagram_ ? 6.7 * fs / 14 : 8 * fs / 14;
}

// (text width, text height) of the wrapped text.
std::pair<double, double> LayoutEngine::text_metrics(std::string_view text) const {
  double fs = text_font_size();
  std::vector<WrappedLine> lines = wrap_text_lines(text, options_.wrapping_width, char_width());
  if (lines.empty()) return {0, 0};
  double width = 0;
  for (const WrappedLine& line : lines) width = std::max(width, line_width_words(line, char_width()));
  double height = fs * 20 / 14 + fs * 1.1 * static_cast<double>(lines.size() - 1);
  return {width, height};
}

// Sizes are the wrapped text plus padding by shape. With text 40 by 20 and padding 15, a rectangle
// is 100 by 50 and a flowchart rhombus 90 by 90. State start, end and fork shapes have fixed sizes
// and ignore the text.
std::pair<double, double> LayoutEngine::measure_node(std::string_view text,
                                                      NodeShape shape) const {
  auto [tw, th] = text_metrics(text);
  double p = options_.padding;
  switch (shape) {
    case NodeShape::Rectangle: return {tw + 4 * p, th + 2 * p};
    case NodeShape::RoundedRect:
      if (is_state_diagram_) return {std::max(tw + 28, 32.0), std::max(th + 14, 42.0)};
      return {tw + 2 * p, th + 2 * p};
    case NodeShape::Stadium:
    case NodeShape::Asymmetric: return {tw + p + (th + p) / 4, th + p};
    case NodeShape::Rhombus: {
      double side = is_state_diagram_ ? std::max({tw + 18, th + 18, 42.0}) : tw + th + 2 * p;
      return {side, side};
    }
    case NodeShape::Hexagon: return {(tw + 2.5 * p) * 7 / 6, th + p};
    case NodeShape::Subroutine: return {tw + p + 16, th + p};
    case NodeShape::Cylinder: {
      double w = tw + p;
      // The cap radius grows more slowly than the width: at w = 100 it is 50 / 4.5, about 11.1,
      // which adds about 33.3 to the height.
      double ry = (w / 2) / (w / 50 + 2.5);
      return {w, th + p + 3 * ry};
    }
    case NodeShape::Circle: return {tw + p, tw + p};
    case NodeShape::StateStart:
    case NodeShape::StateEnd: return {14, 14};
    case NodeShape::ForkJoin: return {70, 7};
  }
  return {tw + 4 * p, th + 2 * p};
}

std::optional<std::pair<double, double>> LayoutEngine::edge_label_dimensions(
    std::string_view label) const {
  if (trim(label).empty()) return std::nullopt;
  auto [tw, th] = text_metrics(label);
  return std::make_pair(tw + 4, th + 4);
}

std::optional<std::pair<double, double>> LayoutEngine::edge_label_box(std::string_view label) const {
  // Asked for again and again as labels are placed and checked: each text is measured once.
  if (auto known = label_boxes_.find(label); known != label_boxes_.end()) return known->second;
  std::optional<std::pair<double, double>> size;
  if (!trim(label).empty()) {
    std::vector<WrappedLine> lines = wrap_text_lines(label, options_.wrapping_width, char_width());
    if (!lines.empty()) size = label_box_size(lines, char_width(), text_font_size());
  }
  // Blank labels are stored too, as an empty size. The key is the text alone, so entries hold only
  // while the options and the state flag stay unchanged.
  label_boxes_.emplace(std::string(label), size);
  return size;
}

std::optional<Frame> LayoutEngine::edge_label_box_at(std::string_view label, Point centre) const {
  const auto size = edge_label_box(label);
  if (!size) return std::nullopt;
  return Frame{centre.x - size->first / 2, centre.y - size->second / 2, centre.x + size->first / 2,
               centre.y + size->second / 2};
}

std::pair<std::optional<std::string>, std::optional<std::string>> LayoutEngine::get_node_colors(
    const std::string& id) const {
  auto it = styles_.find(id);
  if (it == styles_.end()) return {};
  std::optional<std::string> fill, stroke;
  // The first fill and the first stroke in the list win; later repeats are ignored.
  for (const auto& [property, value] : it->second) {
    if (property == "fill" && !fill) fill = value;
    if (property == "stroke" && !stroke) stroke = value;
  }
  return {fill, stroke};
}

std::optional<std::string> LayoutEngine::get_node_text_color(const std::string& id) const {
  auto it = styles_.find(id);
  if (it == styles_.end()) return std::nullopt;
  for (const auto& [property, value] : it->second) {
    if (property == "color") return value;
  }
  return std::nullopt;
}

// Lists direct members only, since a node in a nested subgraph has that one as its parent. Ids
// with no node entry sort last, by name.
std::vector<std::string> LayoutEngine::nodes_in_subgraph_by_order(
    const std::string& subgraph_id) const {
  std::vector<std::pair<std::uint64_t, std::string>> members;
  for (const auto& [id, parent] : node_parent_) {
    if (parent != subgraph_id) continue;
    auto node = nodes_.find(id);
    std::uint64_t key = node == nodes_.end() ? UINT64_MAX : node->second.order;
    members.emplace_back(key, id);
  }
  std::sort(members.begin(), members.end());
  std::vector<std::string> ids;
  ids.reserve(members.size());
  for (auto& member : members) ids.push_back(std::move(member.second));
  return ids;
}

std::vector<std::string> LayoutEngine::nodes_by_order() const {
  std::vector<std::string> ids(nodes_.size());
  // Relies on order numbers running from 0 without gaps. They do so because a number is drawn only
  // when a node is first stored; a gap would write past the end of ids.
  for (const auto& [id, info] : nodes_) ids[info.order] = id;
  return ids;
}

LayoutResult compute_layout(const FlowchartGraph& graph) {
  return LayoutEngine(graph, LayoutOptions{}).compute_with_dagre();
}

LayoutResult compute_layout_with_config(const FlowchartGraph& graph, const RenderConfig& config) {
  // Settings are checked before any of them is copied into the options. Those left unset keep the
  // LayoutOptions defaults.
  refuse_undrawable_settings(config);
  LayoutOptions options;
  if (config.node_spacing) options.node_spacing = *config.node_spacing;
  if (config.rank_spacing) options.rank_spacing = *config.rank_spacing;
  if (config.padding) options.padding = *config.padding;
  if (config.wrapping_width) options.wrapping_width = *config.wrapping_width;
  options.font_size = font_size_pixels(config.font_size);
  return LayoutEngine(graph, options).compute_with_dagre();
}

// Finds the point halfway along the path by length, not the middle vertex. For (0,0), (10,0),
// (10,30) the total is 40, so 20 is reached a third of the way down the second segment, at
// (10,10). No points give (0,0).
Point polyline_midpoint(const std::vector<Point>& points) {
  if (points.empty()) return {0, 0};
  if (points.size() == 1) return points.front();
  double total = 0;
  for (std::size_t i = 1; i < points.size(); ++i) {
    total += distance(points[i - 1], points[i]);
  }
  if (total < 0.001) return points.front();
  double half = total / 2;
  double walked = 0;
  for (std::size_t i = 1; i < points.size(); ++i) {
    const Point& a = points[i - 1];
    const Point& b = points[i];
    double length = distance(a, b);
    if (walked + length >= half) {
      double t = length > 0.001 ? (half - walked) / length : 0;
      return {a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t};
    }
    walked += length;
  }
  // The last segment brings the walk up to the full total, so only NaN coordinates lead here.
  return {(points.front().x + points.back().x) / 2, (points.front().y + points.back().y) / 2};
}

// Returns the part of the segment inside the box as fractions of the way from a to c; the first is
// not below the second when nothing is inside. From (0,5) to (10,5) with a box spanning x 2 to 6
// and y 0 to 10, the result is 0.2 and 0.6.
std::pair<double, double> clip_segment(Point a, Point c, double x0, double y0, double x1, double y1) {
  double t0 = 0, t1 = 1;
  const double dx = c.x - a.x, dy = c.y - a.y;
  const double p[4] = {-dx, dx, -dy, dy};
  const double q[4] = {a.x - x0, x1 - a.x, a.y - y0, y1 - a.y};
  for (int k = 0; k < 4; ++k) {
    if (p[k] == 0) {
      // A segment parallel to a side and lying on it or beyond it counts as outside, hence the
      // reversed range.
      if (q[k] <= 0) return {1, 0};
      continue;
    }
    const double r = q[k] / p[k];
    // A negative p means the segment is heading in across this side, so it raises the start; a
    // positive one means it is heading out and lowers the end.
    if (p[k] < 0) {
      t0 = std::max(t0, r);
    } else {
      t1 = std::min(t1, r);
    }
  }
  return {t0, t1};
}

LabelBox bounds_of_points(const std::vector<Point>& points) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // Starting inside out lets the first point set all four sides. With no points the box stays
  // inverted, left at plus infinity and right at minus infinity.
  LabelBox b{kInf, kInf, -kInf, -kInf};
  for (const Point& p : points) {
    b = {std::min(b.left, p.x), std::min(b.top, p.y), std::max(b.right, p.x), std::max(b.bottom, p.y)};
  }
  return b;
}

bool segment_enters_box(Point a, Point c, double x0, double y0, double x1, double y1) {
  // Most segments asked about lie wholly to one side of the box: they cannot enter it.
  if (std::max(a.x, c.x) < x0 || std::min(a.x, c.x) > x1 || std::max(a.y, c.y) < y0 || std::min(a.y, c.y) > y1) {
    return false;
  }
  const auto [t0, t1] = clip_segment(a, c, x0, y0, x1, y1);
  // The strict comparison means that touching a side or corner from outside is not entering: a
  // segment ending exactly on the left side gives 1 and 1.
  return t0 < t1;
}

}  // namespace orvex::diagram
