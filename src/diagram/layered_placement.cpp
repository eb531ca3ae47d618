// Layered placement of flowcharts and state diagrams: back edges, centring of linked subgraphs,
// and the final shift onto a canvas with an 8-unit margin. The layered graph layout itself is run
// in layered_layout_bridge.cpp; state diagrams are placed as flowcharts are, so that every node
// stays where the layout routed its edges.
#include <algorithm>
#include <cmath>
#include <limits>

#include "diagram/layout_model.h"

namespace orvex::diagram {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace

LayoutResult LayoutEngine::compute_with_dagre() const {
  std::set<EdgePair> back_edges = detect_back_edges();
  return finish_layout(run_layered_layout(back_edges));
}

// Depth-first search over the outgoing lists from every root, with an explicit stack; an edge to
// an id still on the stack closes a cycle. Roots: nodes without incoming edges in order of first
// appearance (or the source of the first edge when every node has one), then every node not yet
// visited, by id.
std::set<EdgePair> LayoutEngine::detect_back_edges() const {
  std::set<EdgePair> back_edges;
  std::set<std::string> visited;
  std::set<std::string> on_stack;
  static const std::vector<std::string> kNone;
  auto targets_of = [&](const std::string& id) -> const std::vector<std::string>& {
    auto it = outgoing_.find(id);
    return it == outgoing_.end() ? kNone : it->second;
  };
  auto search = [&](const std::string& root) {
    if (visited.count(root)) return;
    struct Frame {
      std::string id;
      std::size_t next;
    };
    std::vector<Frame> stack;
    visited.insert(root);
    on_stack.insert(root);
    stack.push_back({root, 0});
    while (!stack.empty()) {
      Frame& frame = stack.back();
      const std::vector<std::string>& targets = targets_of(frame.id);
      if (frame.next == targets.size()) {
        on_stack.erase(frame.id);
        stack.pop_back();
        continue;
      }
      const std::string& target = targets[frame.next++];
      if (on_stack.count(target)) {
        back_edges.emplace(frame.id, target);
      } else if (!visited.count(target)) {
        visited.insert(target);
        on_stack.insert(target);
        stack.push_back({target, 0});
      }
    }
  };

  std::vector<std::string> ordered = nodes_by_order();
  std::vector<std::string> roots;
  for (const std::string& id : ordered) {
    if (!incoming_.count(id)) roots.push_back(id);
  }
  if (roots.empty() && !edges_.empty()) roots.push_back(edges_.front().from);
  for (const std::string& root : roots) search(root);
  std::vector<std::string> by_id = ordered;
  std::sort(by_id.begin(), by_id.end());
  for (const std::string& id : by_id) search(id);
  return back_edges;
}

std::optional<std::string> LayoutEngine::dagre_edge_endpoint(const std::string& id,
                                                             bool is_source) const {
  if (!is_subgraph(id)) return id;
  std::vector<std::string> members = nodes_in_subgraph_by_order(id);
  if (members.empty()) return std::nullopt;
  std::set<std::string> member_set(members.begin(), members.end());
  // Members with an edge to (as source) or from (as target) another member.
  std::set<std::string> linked;
  for (const EdgeInfo& edge : edges_) {
    if (is_source && member_set.count(edge.to)) linked.insert(edge.from);
    if (!is_source && member_set.count(edge.from)) linked.insert(edge.to);
  }
  if (is_source) {
    for (auto it = members.rbegin(); it != members.rend(); ++it) {
      if (!linked.count(*it)) return *it;
    }
    return members.back();
  }
  for (const std::string& member : members) {
    if (!linked.count(member)) return member;
  }
  return members.front();
}

std::unordered_map<std::string, std::vector<std::size_t>> LayoutEngine::subgraph_children() const {
  std::unordered_map<std::string, std::vector<std::size_t>> children;
  for (std::size_t i = 0; i < subgraphs_.size(); ++i) {
    if (subgraphs_[i].parent) children[*subgraphs_[i].parent].push_back(i);
  }
  return children;
}

std::vector<std::string> LayoutEngine::subgraph_ids_children_first() const {
  const std::unordered_map<std::string, std::vector<std::size_t>> children = subgraph_children();
  std::vector<std::string> order;
  std::set<std::string> seen;
  for (const SubgraphInfo& root : subgraphs_) {
    if (root.parent || seen.count(root.id)) continue;
    struct Visit {
      std::string id;
      std::size_t next_child;
    };
    std::vector<Visit> stack{{root.id, 0}};
    seen.insert(root.id);
    while (!stack.empty()) {
      Visit& visit = stack.back();
      auto it = children.find(visit.id);
      if (it != children.end() && visit.next_child < it->second.size()) {
        const std::string& child = subgraphs_[it->second[visit.next_child++]].id;
        if (seen.insert(child).second) stack.push_back({child, 0});
        continue;
      }
      order.push_back(visit.id);
      stack.pop_back();
    }
  }
  return order;
}

std::vector<std::string> LayoutEngine::subgraph_ids_in_mermaid_order() const {
  std::vector<std::string> order = subgraph_ids_children_first();
  std::reverse(order.begin(), order.end());
  return order;
}

void LayoutEngine::center_nodes_in_subgraphs(LayeredPlacement& placement) const {
  if (subgraphs_.empty()) return;
  bool vertical = graph_.direction == Direction::TopToBottom ||
                  graph_.direction == Direction::BottomToTop;
  auto cross = [&](Point& p) -> double& { return vertical ? p.x : p.y; };

  std::unordered_map<std::string, std::set<std::string>> links;
  for (const EdgeInfo& edge : edges_) {
    auto a = node_parent_.find(edge.from);
    auto b = node_parent_.find(edge.to);
    if (a == node_parent_.end() || b == node_parent_.end() || a->second == b->second) continue;
    links[a->second].insert(b->second);
    links[b->second].insert(a->second);
  }

  std::vector<std::string> ordered_nodes = nodes_by_order();
  const std::vector<EdgePair> ends = layered_ends();
  std::set<std::string> reached;
  for (const SubgraphInfo& start : subgraphs_) {
    if (reached.count(start.id)) continue;
    std::set<std::string> group;
    std::vector<std::string> stack{start.id};
    reached.insert(start.id);
    while (!stack.empty()) {
      std::string id = std::move(stack.back());
      stack.pop_back();
      group.insert(id);
      auto it = links.find(id);
      if (it == links.end()) continue;
      for (const std::string& next : it->second) {
        if (reached.insert(next).second) stack.push_back(next);
      }
    }
    if (group.size() < 2) continue;

    // Members in order of first appearance, so that sums are taken in a fixed order.
    double total = 0;
    std::size_t count = 0;
    for (const std::string& id : ordered_nodes) {
      auto parent = node_parent_.find(id);
      if (parent == node_parent_.end() || !group.count(parent->second)) continue;
      auto p = placement.positions.find(id);
      if (p == placement.positions.end()) continue;
      total += cross(p->second);
      ++count;
    }
    if (count == 0) continue;
    double target = total / static_cast<double>(count);
    for (const std::string& subgraph : group) {
      double sum = 0;
      std::size_t members = 0;
      for (const std::string& id : ordered_nodes) {
        if (!directly_in(id, subgraph)) continue;
        auto p = placement.positions.find(id);
        if (p == placement.positions.end()) continue;
        sum += cross(p->second);
        ++members;
      }
      if (members == 0) continue;
      double shift = target - sum / static_cast<double>(members);
      if (shift == 0) continue;
      // Moved in place, and moved back when the move is not clear.
      PlacementUndo undo = shift_in_place(placement, subgraph, shift, vertical, ends);
      if (!shift_is_clear(placement, subgraph, ends)) undo.restore();
    }
  }
}

std::vector<EdgePair> LayoutEngine::layered_ends() const {
  std::vector<EdgePair> ends;
  ends.reserve(edges_.size());
  for (std::size_t i = 0; i < edges_.size(); ++i) {
    const EdgeInfo& edge = edges_[i];
    ends.emplace_back(dagre_edge_endpoint(edge.from, true).value_or(edge.from),
                      dagre_edge_endpoint(edge.to, false).value_or(edge.to));
    if (auto port = ports_.find(i); port != ports_.end()) {
      (port->second.outward ? ends.back().first : ends.back().second) = port->second.id;
    }
  }
  return ends;
}

bool LayoutEngine::directly_in(const std::string& id, const std::string& subgraph) const {
  if (auto port = port_edges_.find(id); port != port_edges_.end()) {
    return ports_.at(port->second).subgraph == subgraph;
  }
  auto parent = node_parent_.find(id);
  return parent != node_parent_.end() && parent->second == subgraph;
}

void PlacementUndo::restore() {
  for (auto it = points.rbegin(); it != points.rend(); ++it) *it->first = it->second;
  for (auto it = routes.rbegin(); it != routes.rend(); ++it) *it->first = std::move(it->second);
}

PlacementUndo LayoutEngine::shift_in_place(LayeredPlacement& placement, const std::string& subgraph,
                                           double shift, bool vertical,
                                           const std::vector<EdgePair>& ends) const {
  PlacementUndo undo;
  auto cross = [&](Point& p) -> double& { return vertical ? p.x : p.y; };
  // The routes between two members, and their labels, move with them. A route with one end in
  // the subgraph moves where it runs in that end's column: it leaves or reaches its box there.
  auto member = [&](const std::string& id) { return directly_in(id, subgraph); };
  // Where a node, or a frame port, of the layered layout stands.
  auto position_of = [&](const std::string& id) -> const Point* {
    if (auto port = port_edges_.find(id); port != port_edges_.end()) {
      auto at = placement.routes.ports.find(port->second);
      return at == placement.routes.ports.end() ? nullptr : &at->second;
    }
    auto at = placement.positions.find(id);
    return at == placement.positions.end() ? nullptr : &at->second;
  };
  for (std::size_t i = 0; i < edges_.size(); ++i) {
    const bool from = member(ends[i].first);
    const bool to = member(ends[i].second);
    if (!from && !to) continue;
    auto route = placement.routes.points.find(i);
    if (from != to) {
      const Point* end = position_of(from ? ends[i].first : ends[i].second);
      if (route == placement.routes.points.end() || end == nullptr) continue;
      std::vector<Point>& points = route->second;
      if (points.size() < 2) continue;
      undo.routes.emplace_back(&points, points);
      const double column = vertical ? end->x : end->y;
      // The other end's point stays on its box, also when the whole route runs in the column.
      auto shift_column = [&](auto first, auto last) {
        for (auto it = first; it != last && cross(*it) == column; ++it) cross(*it) += shift;
      };
      if (from) {
        shift_column(points.begin(), points.end() - 1);
      } else {
        shift_column(points.rbegin(), points.rend() - 1);
      }
      // A label on that stretch moves with it.
      auto c = placement.routes.label_centres.find(i);
      if (c != placement.routes.label_centres.end() && cross(c->second) == column) {
        undo.points.emplace_back(&c->second, c->second);
        cross(c->second) += shift;
      }
      continue;
    }
    if (route != placement.routes.points.end()) {
      undo.routes.emplace_back(&route->second, route->second);
      for (Point& q : route->second) cross(q) += shift;
    }
    if (auto c = placement.routes.label_centres.find(i); c != placement.routes.label_centres.end()) {
      undo.points.emplace_back(&c->second, c->second);
      cross(c->second) += shift;
    }
  }
  for (auto& [id, p] : placement.positions) {
    if (!directly_in(id, subgraph)) continue;
    undo.points.emplace_back(&p, p);
    cross(p) += shift;
  }
  for (auto& [index, p] : placement.routes.ports) {
    if (ports_.at(index).subgraph != subgraph) continue;
    undo.points.emplace_back(&p, p);
    cross(p) += shift;
  }
  return undo;
}

LayoutNodeTable LayoutEngine::node_table(const LayeredPlacement& placement) const {
  LayoutNodeTable table;
  for (const std::string& id : nodes_by_order()) {
    auto p = placement.positions.find(id);
    if (p == placement.positions.end()) continue;
    const NodeInfo& info = nodes_.at(id);
    auto [fill, stroke] = get_node_colors(id);
    table.add(LayoutNode{id, info.label, fill, stroke, p->second.x, p->second.y, info.width,
                         info.height, info.shape, get_node_text_color(id)});
  }
  return table;
}

// Whether, after the shift, no member of `subgraph` lies on the route of an edge that does not
// end at it, and no route with an end in `subgraph` (moved with it, or in that end's column)
// crosses a box other than its ends: the routes run in lanes between the boxes, and a box moved
// onto a lane, or a lane moved onto a box (a nested subgraph's members stay), would have an
// edge drawn through it.
bool LayoutEngine::members_clear_of_routes(const LayeredPlacement& moved, const std::string& subgraph,
                                           const std::vector<EdgePair>& ends,
                                           const LayoutNodeTable& table,
                                           const SubgraphBounds& bounds) const {
  struct Box {
    std::string_view id;
    double x0, y0, x1, y1;
  };
  std::vector<Box> members;
  std::vector<Box> others;
  others.reserve(moved.positions.size());
  for (const auto& [id, p] : moved.positions) {
    auto known = nodes_.find(id);
    if (known == nodes_.end()) continue;
    const NodeInfo& info = known->second;
    const Box box{id, p.x - info.width / 2 + 1, p.y - info.height / 2 + 1, p.x + info.width / 2 - 1,
                  p.y + info.height / 2 - 1};
    if (directly_in(id, subgraph)) {
      members.push_back(box);
    } else {
      others.push_back(box);
    }
  }
  auto member = [&](const std::string& id) { return directly_in(id, subgraph); };
  // Whether the segment a-b enters the open box (clipped against its four sides).
  auto enters = [](const Box& b, Point a, Point c) { return segment_enters_box(a, c, b.x0, b.y0, b.x1, b.y1); };
  auto crosses = [&](const std::vector<Box>& boxes, std::size_t index, const std::vector<Point>& route) {
    const EdgeInfo& edge = edges_[index];
    // A box wholly to one side of the route's bounds meets none of its segments.
    const LabelBox along = bounds_of_points(route);
    for (const Box& b : boxes) {
      if (b.x0 >= b.x1 || b.y0 >= b.y1 || b.x1 < along.left || b.x0 > along.right || b.y1 < along.top ||
          b.y0 > along.bottom) {
        continue;
      }
      if (b.id == edge.from || b.id == edge.to || b.id == ends[index].first || b.id == ends[index].second) {
        continue;
      }
      for (std::size_t k = 0; k + 1 < route.size(); ++k) {
        if (enters(b, route[k], route[k + 1])) return true;
      }
    }
    return false;
  };
  for (const auto& [index, route] : moved.routes.points) {
    if (crosses(members, index, route)) return false;
    // A route with an end in the subgraph moved, wholly or in that end's column: it is checked
    // as it will be drawn, ended on the outlines of its boxes.
    if (!member(ends[index].first) && !member(ends[index].second)) continue;
    const std::optional<LayoutEdge> drawn = route_edge(index, table, bounds.subgraphs, moved.routes);
    if (crosses(others, index, drawn ? drawn->points : route)) return false;
  }
  return true;
}

bool LayoutEngine::shift_is_clear(const LayeredPlacement& moved, const std::string& subgraph,
                                  const std::vector<EdgePair>& ends) const {
  // A subgraph moves only when afterwards no node lies on another node, on a label or on an
  // edge's lane, and every frame, drawn as it will be (nested frames and titles included), holds
  // no other node and meets no frame outside its own line of ancestors: centring must never lay
  // one box over another.
  if (!boxes_stay_clear(moved)) return false;
  const LayoutNodeTable table = node_table(moved);
  const SubgraphBounds bounds = compute_subgraph_bounds(table, &moved.routes);
  if (!members_clear_of_routes(moved, subgraph, ends, table, bounds)) return false;

  std::unordered_map<std::string, const SubgraphInfo*> info;
  for (const SubgraphInfo& s : subgraphs_) info.emplace(s.id, &s);
  // The subgraphs that hold a node or a subgraph, innermost first.
  auto chain = [&](std::optional<std::string> parent) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    while (parent && seen.insert(*parent).second) {
      out.push_back(*parent);
      auto it = info.find(*parent);
      parent = it == info.end() ? std::nullopt : it->second->parent;
    }
    return out;
  };
  auto overlaps = [](const Frame& a, const Frame& b) {
    return a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1;
  };
  // Only a box or frame that meets another needs its line of holders.
  auto holds = [](const std::vector<std::string>& line, const std::string& id) {
    return std::find(line.begin(), line.end(), id) != line.end();
  };
  for (const auto& [s, frame] : bounds.frames) {
    for (const LayoutNode& node : table.list()) {
      const Frame box{node.x - node.width / 2, node.y - node.height / 2, node.x + node.width / 2,
                      node.y + node.height / 2};
      if (!overlaps(frame, box)) continue;
      auto parent = node_parent_.find(node.id);
      if (!holds(chain(parent == node_parent_.end() ? std::nullopt : std::optional(parent->second)), s)) return false;
    }
    for (const auto& [other, extent] : bounds.frames) {
      if (other == s || !overlaps(frame, extent)) continue;
      if (holds(chain(s), other) || holds(chain(other), s)) continue;
      return false;
    }
  }
  return true;
}

bool LayoutEngine::boxes_stay_clear(const LayeredPlacement& placement) const {
  struct Extent {
    double x0, y0, x1, y1;
    bool label;
  };
  std::vector<Extent> extents;
  for (const std::string& id : nodes_by_order()) {
    auto p = placement.positions.find(id);
    if (p == placement.positions.end()) continue;
    const NodeInfo& info = nodes_.at(id);
    extents.push_back({p->second.x - info.width / 2, p->second.y - info.height / 2,
                       p->second.x + info.width / 2, p->second.y + info.height / 2, false});
  }
  for (const auto& [index, c] : placement.routes.label_centres) {
    const EdgeInfo& edge = edges_[index];
    if (!edge.label) continue;
    if (auto box = edge_label_box_at(*edge.label, c)) extents.push_back({box->x0, box->y0, box->x1, box->y1, true});
  }
  // A sweep from left to right: only extents that start before one ends can meet it. Labels may
  // touch each other; a node may touch neither a node nor a label.
  std::sort(extents.begin(), extents.end(),
            [](const Extent& a, const Extent& b) { return a.x0 < b.x0; });
  for (std::size_t i = 0; i < extents.size(); ++i) {
    const Extent& a = extents[i];
    for (std::size_t j = i + 1; j < extents.size() && extents[j].x0 < a.x1; ++j) {
      const Extent& b = extents[j];
      if ((!a.label || !b.label) && a.x0 < b.x1 && a.y0 < b.y1 && b.y0 < a.y1) return false;
    }
  }
  return true;
}

double LayoutEngine::room_above_title(const SubgraphBounds& bounds, const std::string& id,
                                      const LayeredPlacement& placement, double& below) const {
  const Frame& frame = bounds.frames.at(id);
  double band = 0;
  for (const LayoutSubgraph& s : bounds.subgraphs) {
    if (s.id == id) {
      band = s.title.band;
      break;
    }
  }
  below = frame.y0 + band;  // the top of the members' margin
  if (band <= 0) return 0;
  // What stands above the members' margin (its middle higher) and across the frame's width keeps
  // the room it had from that margin, up to half the node spacing, from the top of the title's
  // band; what reached into the margin gets all of that.
  const double keep = options_.node_spacing / 2;
  double by = 0;
  // How far the box asks the rest to move (0 when it stands elsewhere); whether it lies inside
  // the frame is asked only of a box that would move it further.
  auto beyond = [&](double x0, double x1, double y0, double y1) {
    if (x1 <= frame.x0 + 0.5 || x0 >= frame.x1 - 0.5 || (y0 + y1) / 2 >= below || y1 <= frame.y0 - keep) return 0.0;
    return y1 + (y1 > below + 0.5 ? keep : std::min(keep, std::max(0.0, below - y1))) - frame.y0;
  };
  for (const auto& [node, info] : nodes_) {
    auto p = placement.positions.find(node);
    if (p == placement.positions.end()) continue;
    const double asks = beyond(p->second.x - info.width / 2, p->second.x + info.width / 2,
                               p->second.y - info.height / 2, p->second.y + info.height / 2);
    if (asks > by && !nested_in(node, id)) by = asks;
  }
  for (const auto& [other, extent] : bounds.frames) {
    const double asks = beyond(extent.x0, extent.x1, extent.y0, extent.y1);
    if (asks > by && other != id && !nested_in(other, id) && !nested_in(id, other)) by = asks;
  }
  for (const auto& [index, c] : placement.routes.label_centres) {
    const EdgeInfo& edge = edges_[index];
    if (!edge.label || ports_.count(index)) continue;
    const std::optional<Frame> box = edge_label_box_at(*edge.label, c);
    const double asks = box ? beyond(box->x0, box->x1, box->y0, box->y1) : 0;
    if (asks > by && !nested_in(edge.from, id) && !nested_in(edge.to, id)) by = asks;
  }
  return by;
}

SubgraphBounds LayoutEngine::make_room_for_titles(LayeredPlacement& placement) const {
  // Inner frames first: a frame widened for its title widens the frames round it, which may
  // then hold their own titles already. Each frame is made room for as far as it was widened;
  // the bound on rounds only guards against frames that keep widening each other.
  const std::vector<std::string> order = subgraph_ids_children_first();
  std::unordered_map<std::string, double> made;
  for (std::size_t round = 0;; ++round) {
    SubgraphBounds bounds = compute_subgraph_bounds(node_table(placement), &placement.routes, true);
    if (subgraphs_.empty() || round == 8 * order.size()) return bounds;
    const std::string* next = nullptr;
    double by = 0;
    for (const std::string& id : order) {
      auto widened = bounds.widened.find(id);
      if (widened == bounds.widened.end()) continue;
      by = widened->second - made[id];
      if (by > 0.5) {
        next = &id;
        break;
      }
    }
    // Once every frame is as wide as it needs, the title bands: a band reaches up above the
    // members' margin, where the layered layout kept no room for it, and what stands there
    // moves up, everything above that margin together, so that nothing else changes shape.
    if (next == nullptr) {
      double below = 0;
      for (const std::string& id : order) {
        if (!bounds.frames.count(id)) continue;
        by = room_above_title(bounds, id, placement, below);
        if (by <= 0.5) continue;
        auto move = [&](Point& p) {
          if (p.y < below) p.y -= by;
        };
        for (auto& [node, p] : placement.positions) move(p);
        for (auto& [index, points] : placement.routes.points) {
          for (Point& p : points) move(p);
        }
        for (auto& [index, p] : placement.routes.label_centres) move(p);
        for (auto& [index, p] : placement.routes.ports) move(p);
        next = &id;
        break;
      }
      if (next == nullptr) return bounds;
      continue;
    }
    // Across x, whatever the direction: titles run along x. Everything keeps its order along x,
    // and each box and each level or upright run of a route its shape.
    const Frame& frame = bounds.frames.at(*next);
    const double left = frame.x0 + bounds.widened.at(*next), right = frame.x1 - bounds.widened.at(*next);
    made[*next] = bounds.widened.at(*next);
    auto move = [&](Point& p) {
      if (p.x < left) p.x -= by;
      if (p.x > right) p.x += by;
    };
    for (auto& [id, p] : placement.positions) move(p);
    for (auto& [index, points] : placement.routes.points) {
      for (Point& p : points) move(p);
    }
    for (auto& [index, p] : placement.routes.label_centres) move(p);
    for (auto& [index, p] : placement.routes.ports) move(p);
  }
}

LayoutResult LayoutEngine::finish_layout(LayeredPlacement placement) const {
  center_nodes_in_subgraphs(placement);
  SubgraphBounds bounds = make_room_for_titles(placement);
  LayoutNodeTable table = node_table(placement);
  std::vector<LayoutEdge> edges;
  for (std::size_t i = 0; i < edges_.size(); ++i) {
    if (auto edge = route_edge(i, table, bounds.subgraphs, placement.routes)) {
      edges.push_back(std::move(*edge));
    }
  }
  spread_edge_ends(edges, table);
  route_round_frames(edges, table, bounds.subgraphs);
  keep_routes_off_nodes(edges, table, bounds.subgraphs);
  keep_labels_off_heads(edges, table, bounds.subgraphs);
  place_subgraph_titles(bounds.subgraphs, edges);

  // Label boxes of labelled edges, as the writer draws them.
  auto label_box = [&](const LayoutEdge& edge) -> std::optional<Frame> {
    if (!edge.label_position || !edge.label) return std::nullopt;
    return edge_label_box_at(*edge.label, *edge.label_position);
  };

  double least_x = kInf, least_y = kInf;
  for (const LayoutSubgraph& s : bounds.subgraphs) {
    least_x = std::min(least_x, s.x);
    least_y = std::min(least_y, s.y);
  }
  for (const LayoutNode& n : table.list()) {
    least_x = std::min(least_x, n.x - n.width / 2);
    least_y = std::min(least_y, n.y - n.height / 2);
  }
  for (const LayoutEdge& edge : edges) {
    if (auto box = label_box(edge)) {
      least_x = std::min(least_x, box->x0);
      least_y = std::min(least_y, box->y0);
    }
    // Routes too: a loop or a detour may reach beyond every box, and must stay on the canvas.
    for (const Point& p : edge.points) {
      least_x = std::min(least_x, p.x);
      least_y = std::min(least_y, p.y);
    }
  }
  // The drawing moves so that what reaches furthest left and up lies 8 from the edges, whichever
  // way that is: the layered layout keeps room for its subgraphs' borders, and centring linked
  // subgraphs moves their members off the places it gave them, so the frames drawn here may start
  // far from its margin and that room would otherwise stay as an empty band.
  double shift_x = std::isfinite(least_x) ? 8 - least_x : 0;
  double shift_y = std::isfinite(least_y) ? 8 - least_y : 0;

  for (LayoutNode& n : table.list()) {
    n.x += shift_x;
    n.y += shift_y;
  }
  for (LayoutEdge& edge : edges) {
    for (Point& p : edge.points) {
      p.x += shift_x;
      p.y += shift_y;
    }
    if (edge.label_position) {
      edge.label_position->x += shift_x;
      edge.label_position->y += shift_y;
    }
  }
  for (LayoutSubgraph& s : bounds.subgraphs) {
    // A title in the middle of its band stays there; one moved off the edges moves with them.
    const bool moved = s.title_at != s.title_home();
    s.x += shift_x;
    s.y += shift_y;
    s.title_at = moved ? Point{s.title_at.x + shift_x, s.title_at.y + shift_y} : s.title_home();
  }

  // The canvas reaches 8 beyond whatever reaches furthest right and down.
  LayoutResult result;
  result.width = placement.positions.empty() ? 200 : 8;
  result.height = placement.positions.empty() ? 200 : 8;
  for (const LayoutNode& n : table.list()) {
    result.width = std::max(result.width, n.x + n.width / 2 + 8);
    result.height = std::max(result.height, n.y + n.height / 2 + 8);
  }
  for (const LayoutSubgraph& s : bounds.subgraphs) {
    result.width = std::max(result.width, s.x + s.width + 8);
    result.height = std::max(result.height, s.y + s.height + 8);
  }
  for (const LayoutEdge& edge : edges) {
    for (const Point& p : edge.points) {
      result.width = std::max(result.width, p.x + 8);
      result.height = std::max(result.height, p.y + 8);
    }
    if (auto box = label_box(edge)) {
      result.width = std::max(result.width, box->x1 + 8);
      result.height = std::max(result.height, box->y1 + 8);
    }
  }
  for (LayoutNode& n : table.list()) result.nodes.emplace(n.id, std::move(n));
  result.edges = std::move(edges);
  result.subgraphs = std::move(bounds.subgraphs);
  return result;
}

}  // namespace orvex::diagram
