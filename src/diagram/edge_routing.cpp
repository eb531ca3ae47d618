// Subgraph frames and edge routes of the flowchart and state layout.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <span>

#include "diagram/label_box.h"
#include "diagram/layout_model.h"
#include "diagram/ports.h"
#include "diagram/text_width.h"
#include "diagram/unicode.h"

namespace orvex::diagram {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

using Box = LabelBox;

Box box_of(const LayoutNode& n) {
  return {n.x - n.width / 2, n.y - n.height / 2, n.x + n.width / 2, n.y + n.height / 2};
}

Box box_of(const Frame& f) { return {f.x0, f.y0, f.x1, f.y1}; }

// The box of a subgraph's title lines where they stand; nothing for a title that draws nothing.
std::optional<Box> title_box(const LayoutSubgraph& s) {
  if (s.title.width <= 0) return std::nullopt;
  const Point at = s.title_at;
  return Box{at.x - s.title.width / 2, at.y - s.title.height / 2, at.x + s.title.width / 2,
             at.y + s.title.height / 2};
}

bool is_round(NodeShape shape) {
  return shape == NodeShape::Circle || shape == NodeShape::StateStart ||
         shape == NodeShape::StateEnd;
}

double cross(double ax, double ay, double bx, double by) { return ax * by - ay * bx; }

// Whether segments a-b and c-d cross, both parameters within [0, 1].
bool segments_cross(Point a, Point b, Point c, Point d) {
  double rx = b.x - a.x, ry = b.y - a.y;
  double sx = d.x - c.x, sy = d.y - c.y;
  double denominator = cross(rx, ry, sx, sy);
  if (std::fabs(denominator) < 1e-10) return false;
  double qx = c.x - a.x, qy = c.y - a.y;
  double t = cross(qx, qy, sx, sy) / denominator;
  double u = cross(qx, qy, rx, ry) / denominator;
  return t >= 0 && t <= 1 && u >= 0 && u <= 1;
}

// Whether the box blocks the segment a-b.
bool blocks(const Box& box, Point a, Point b) {
  if (std::max(a.x, b.x) < box.left || std::min(a.x, b.x) > box.right ||
      std::max(a.y, b.y) < box.top || std::min(a.y, b.y) > box.bottom) {
    return false;
  }
  auto inside = [&](Point p) {
    return p.x >= box.left && p.x <= box.right && p.y >= box.top && p.y <= box.bottom;
  };
  if (inside(a) || inside(b)) return true;
  Point tl{box.left, box.top}, tr{box.right, box.top};
  Point bl{box.left, box.bottom}, br{box.right, box.bottom};
  return segments_cross(a, b, tl, tr) || segments_cross(a, b, tr, br) ||
         segments_cross(a, b, br, bl) || segments_cross(a, b, bl, tl);
}

bool strictly_inside(const LayoutNode& n, Point p) {
  Box box = box_of(n);
  return p.x > box.left && p.x < box.right && p.y > box.top && p.y < box.bottom;
}

// The point where the ray from the box's centre towards p leaves the outline, or nothing when p
// is the centre.
std::optional<Point> outline_point(const LayoutNode& box, Point p) {
  double dx = p.x - box.x;
  double dy = p.y - box.y;
  if (is_round(box.shape)) {
    double r = std::min(box.width, box.height) / 2;
    double length = std::sqrt(dx * dx + dy * dy);
    if (length == 0) return std::nullopt;
    return Point{box.x + dx * r / length, box.y + dy * r / length};
  }
  double a = box.width / 2;
  double b = box.height / 2;
  double tx = a > 0 ? std::fabs(dx) / a : 0;
  double ty = b > 0 ? std::fabs(dy) / b : 0;
  double divisor = box.shape == NodeShape::Rhombus ? tx + ty : std::max(tx, ty);
  if (divisor == 0) return std::nullopt;
  return Point{box.x + dx / divisor, box.y + dy / divisor};
}

// The point where the segment from a (inside the box) to b leaves the box.
Point leaving_point(const Box& box, Point a, Point b) {
  const double dx = b.x - a.x, dy = b.y - a.y;
  double t = 1;
  if (dx > 0) t = std::min(t, (box.right - a.x) / dx);
  if (dx < 0) t = std::min(t, (box.left - a.x) / dx);
  if (dy > 0) t = std::min(t, (box.bottom - a.y) / dy);
  if (dy < 0) t = std::min(t, (box.top - a.y) / dy);
  t = std::max(t, 0.0);
  return {a.x + dx * t, a.y + dy * t};
}

// A layered route of an edge that leaves (at_start) or reaches a subgraph runs from or to one of
// its members: it is cut where it crosses the subgraph's frame, so that it keeps its course
// outside the frame. False, and the route unchanged, when the route never leaves the frame.
bool cut_at_frame(std::vector<Point>& route, const LayoutNode& frame, bool at_start) {
  if (!at_start) std::reverse(route.begin(), route.end());
  std::size_t inside = 0;
  while (inside < route.size() && strictly_inside(frame, route[inside])) ++inside;
  const bool cut = inside >= 1 && inside < route.size();
  if (cut) {
    const Point crossing = leaving_point(box_of(frame), route[inside - 1], route[inside]);
    route.erase(route.begin(), route.begin() + static_cast<std::ptrdiff_t>(inside));
    route.insert(route.begin(), crossing);
    if (route.size() < 2) route.push_back(crossing);
  }
  if (!at_start) std::reverse(route.begin(), route.end());
  return cut;
}

}  // namespace

SubgraphBounds LayoutEngine::compute_subgraph_bounds(const LayoutNodeTable& nodes, const LayeredRoutes* routes,
                                                     bool title_clear_of_routes) const {
  const std::unordered_map<std::string, std::vector<std::size_t>> children = subgraph_children();
  const std::vector<std::string> order = subgraph_ids_children_first();

  std::unordered_map<std::string, std::vector<Box>> members;
  for (const LayoutNode& node : nodes.list()) {
    auto parent = node_parent_.find(node.id);
    if (parent != node_parent_.end()) members[parent->second].push_back(box_of(node));
  }
  // A frame port and its edge's label lie inside the port's subgraph.
  if (routes) {
    for (std::size_t i = 0; i < edges_.size(); ++i) {
      auto port = ports_.find(i);
      if (port == ports_.end()) continue;
      std::vector<Box>& boxes = members[port->second.subgraph];
      if (auto at = routes->ports.find(i); at != routes->ports.end()) {
        boxes.push_back({at->second.x, at->second.y, at->second.x, at->second.y});
      }
      auto centre = routes->label_centres.find(i);
      if (centre == routes->label_centres.end() || !edges_[i].label) continue;
      if (auto box = edge_label_box_at(*edges_[i].label, centre->second)) boxes.push_back(box_of(*box));
    }
  }

  const double fs = text_font_size();
  // Each title's band and lines.
  std::unordered_map<std::string, SubgraphTitle> titles;
  for (const SubgraphInfo& info : subgraphs_) {
    if (!info.label) continue;
    const std::vector<WrappedLine> lines = wrap_text_lines(*info.label, options_.wrapping_width, 8 * fs / 14);
    SubgraphTitle& title = titles[info.id];
    title.band = 24;
    if (lines.empty()) continue;
    const double n = static_cast<double>(lines.size());
    title.band = std::max(fs * 20 / 14 + fs * 1.1 * (n - 1), 24.0);
    title.middle = (fs * 20 / 14 + fs * 1.1 * (n - 1)) / 2;
    for (const WrappedLine& line : lines) title.width = std::max(title.width, line_width_words(line, 8 * fs / 14));
    title.height = title.width > 0 ? fs * 1.1 * (n - 1) + fs : 0;
  }

  // For the titles kept clear of routes: the edges with an end inside each subgraph, at any
  // depth, that do not end at its frame.
  std::unordered_map<std::string, std::vector<std::size_t>> edges_within;
  if (title_clear_of_routes && routes) {
    std::unordered_map<std::string, const std::optional<std::string>*> parent_of;
    for (const SubgraphInfo& info : subgraphs_) parent_of.emplace(info.id, &info.parent);
    std::vector<std::string> holders;
    for (std::size_t i = 0; i < edges_.size(); ++i) {
      const EdgeInfo& edge = edges_[i];
      holders.clear();
      for (const std::string* end : {&edge.from, &edge.to}) {
        std::optional<std::string> at;
        if (is_subgraph(*end)) {
          auto up = parent_of.find(*end);
          if (up != parent_of.end()) at = *up->second;
        } else if (auto p = node_parent_.find(*end); p != node_parent_.end()) {
          at = p->second;
        }
        // (A repeated id, a subgraph among its own ancestors, ends the climb.)
        for (std::size_t depth = 0; at && depth <= subgraphs_.size(); ++depth) {
          holders.push_back(*at);
          auto up = parent_of.find(*at);
          at = up == parent_of.end() ? std::nullopt : *up->second;
        }
      }
      std::sort(holders.begin(), holders.end());
      holders.erase(std::unique(holders.begin(), holders.end()), holders.end());
      for (const std::string& holder : holders) {
        if (holder != edge.from && holder != edge.to) edges_within[holder].push_back(i);
      }
    }
  }

  SubgraphBounds bounds;
  for (const std::string& id : order) {
    const auto title = titles.find(id);
    const double band = title == titles.end() ? 0 : title->second.band;
    Frame box{kInf, kInf, -kInf, -kInf};
    auto widen = [&](double x0, double y0, double x1, double y1) {
      box.x0 = std::min(box.x0, x0);
      box.y0 = std::min(box.y0, y0);
      box.x1 = std::max(box.x1, x1);
      box.y1 = std::max(box.y1, y1);
    };
    if (auto it = members.find(id); it != members.end()) {
      for (const Box& b : it->second) widen(b.left, b.top, b.right, b.bottom);
    }
    if (auto it = children.find(id); it != children.end()) {
      for (std::size_t child : it->second) {
        auto frame = bounds.frames.find(subgraphs_[child].id);
        if (frame != bounds.frames.end()) {
          widen(frame->second.x0, frame->second.y0, frame->second.x1, frame->second.y1);
        }
      }
    }
    if (box.x0 > box.x1) continue;
    // A frame is at least as wide as its title and a margin on either side, widened evenly
    // about what it holds.
    const double title_width = title == titles.end() ? 0 : title->second.width;
    double widen_by = std::max(0.0, (title_width + 2 * kTitleMargin - (box.x1 - box.x0 + 16)) / 2);
    // Where the routes of its members' edges cross the title's rows so that no stretch between
    // them is as wide as the title, the frame is widened until one of its ends is.
    if (title_clear_of_routes && routes && title_width > 0) {
      constexpr double kClear = 4;  // as the titles keep from routes (place_subgraph_titles)
      const double top = box.y0 - 8 - band + title->second.middle - title->second.height / 2 - kClear;
      const double bottom = top + title->second.height + 2 * kClear;
      std::vector<std::pair<double, double>> crossed;
      for (const std::size_t index : edges_within[id]) {
        const auto route = routes->points.find(index);
        if (route == routes->points.end()) continue;
        const std::vector<Point>& points = route->second;
        for (std::size_t k = 0; k + 1 < points.size(); ++k) {
          const Point p = points[k], q = points[k + 1];
          if (std::max(p.y, q.y) <= top || std::min(p.y, q.y) >= bottom) continue;
          const auto [t0, t1] = clip_segment(p, q, -kInf, top, kInf, bottom);
          const double xa = p.x + (q.x - p.x) * t0, xb = p.x + (q.x - p.x) * t1;
          // Only where it holds its members: the room made beside them moves along with what
          // crosses further out.
          const double from = std::max(std::min(xa, xb), box.x0 - 8), to = std::min(std::max(xa, xb), box.x1 + 8);
          if (from <= to) crossed.emplace_back(from - kClear, to + kClear);
        }
      }
      if (!crossed.empty()) {
        std::sort(crossed.begin(), crossed.end());
        const double low = box.x0 - 8 - widen_by + kTitleMargin, high = box.x1 + 8 + widen_by - kTitleMargin;
        double reached = crossed.front().second, widest_between = 0;
        for (const auto& [from, to] : crossed) {
          widest_between = std::max(widest_between, std::min(from, high) - std::max(reached, low));
          reached = std::max(reached, to);
        }
        const double left_end = crossed.front().first - low, right_end = high - reached;
        if (std::max({widest_between, left_end, right_end}) < title_width) {
          widen_by += title_width - std::max(left_end, right_end);
        }
      }
    }
    if (widen_by > 0) bounds.widened[id] = widen_by;
    bounds.frames[id] = Frame{box.x0 - 8 - widen_by, box.y0 - 8 - band, box.x1 + 8 + widen_by, box.y1 + 8};
  }
  for (const SubgraphInfo& info : subgraphs_) {
    auto frame = bounds.frames.find(info.id);
    if (frame == bounds.frames.end()) continue;
    const Frame& f = frame->second;
    LayoutSubgraph& s = bounds.subgraphs.emplace_back(
        LayoutSubgraph{info.id, info.label, f.x0, f.y0, f.x1 - f.x0, f.y1 - f.y0});
    if (const auto title = titles.find(info.id); title != titles.end()) s.title = title->second;
    s.title_at = s.title_home();
  }
  return bounds;
}

std::optional<LayoutNode> LayoutEngine::layout_endpoint_node(
    const LayoutNodeTable& nodes, const std::vector<LayoutSubgraph>& subgraphs,
    const std::string& id) const {
  if (const LayoutNode* node = nodes.find(id)) return *node;
  for (const LayoutSubgraph& s : subgraphs) {
    if (s.id != id) continue;
    LayoutNode box;
    box.id = s.id;
    box.label = s.label ? *s.label : s.id;
    box.x = s.x + s.width / 2;
    box.y = s.y + s.height / 2;
    box.width = s.width;
    box.height = s.height;
    box.shape = NodeShape::Rectangle;
    return box;
  }
  return std::nullopt;
}

namespace {

// True when `c` lies within the bounding box of the route's points widened by 8 on every side.
bool near_route(Point c, const std::vector<Point>& route) {
  const Box b = bounds_of_points(route);
  return c.x >= b.left - 8 && c.x <= b.right + 8 && c.y >= b.top - 8 && c.y <= b.bottom + 8;
}

}  // namespace

std::optional<LayoutEdge> LayoutEngine::route_edge(std::size_t index,
                                                   const LayoutNodeTable& nodes,
                                                   const std::vector<LayoutSubgraph>& subgraphs,
                                                   const LayeredRoutes& routes) const {
  const EdgeInfo& edge = edges_[index];
  std::optional<LayoutNode> source = layout_endpoint_node(nodes, subgraphs, edge.from);
  std::optional<LayoutNode> target = layout_endpoint_node(nodes, subgraphs, edge.to);
  if (!source || !target) return std::nullopt;

  if (nested_in(edge.from, edge.to) || nested_in(edge.to, edge.from)) {
    const bool out_of_source = nested_in(edge.to, edge.from);
    const LayoutNode& inner = out_of_source ? *target : *source;
    const LayoutNode& outer = out_of_source ? *source : *target;
    std::vector<Point> route;
    std::optional<Point> label_position;
    auto port = routes.ports.find(index);
    auto layered = routes.points.find(index);
    if (port != routes.ports.end() && layered != routes.points.end() && layered->second.size() >= 2) {
      // A labelled edge: its layered route between the inner end and the port, whose room holds
      // the label, then on from the port out through the frame and back onto it.
      route = layered->second;
      if (out_of_source) std::reverse(route.begin(), route.end());
      LayoutNode at_port;
      at_port.id = frame_ports().at(index).id;
      at_port.x = port->second.x;
      at_port.y = port->second.y;
      const std::vector<Point> exit = route_to_enclosing_frame(at_port, outer, nodes, subgraphs);
      route.back() = Point{at_port.x, at_port.y};
      route.insert(route.end(), exit.begin() + (exit.empty() ? 0 : 1), exit.end());
      if (!is_subgraph(inner.id) || !cut_at_frame(route, inner, true)) {
        if (route.size() >= 2) route.front() = connection_point_on_node(inner, route[1]);
      }
      drop_repeated_points(route);
      if (out_of_source) std::reverse(route.begin(), route.end());
      auto centre = routes.label_centres.find(index);
      if (edge.label && !trim(*edge.label).empty()) {
        label_position = centre != routes.label_centres.end() && near_route(centre->second, route)
                             ? centre->second
                             : edge_label_midpoint(route);
      }
    } else {
      route = route_to_enclosing_frame(inner, outer, nodes, subgraphs);
      if (out_of_source) std::reverse(route.begin(), route.end());
      if (edge.label && !trim(*edge.label).empty()) label_position = edge_label_midpoint(route);
    }
    return LayoutEdge{edge.from, edge.to, std::move(route), edge.label, label_position, edge.kind};
  }

  Direction dir = graph_.direction;
  bool vertical = dir == Direction::TopToBottom || dir == Direction::BottomToTop;
  double dx = target->x - source->x;
  double dy = target->y - source->y;
  bool backward = (dir == Direction::TopToBottom && dy < -10) ||
                  (dir == Direction::BottomToTop && dy > 10) ||
                  (dir == Direction::LeftToRight && dx < -10) ||
                  (dir == Direction::RightToLeft && dx > 10);

  // The layered layout's route when it made one (back edges and loops included); the detour
  // and the obstacle route serve edges it did not see.
  std::vector<Point> route;
  auto layered = routes.points.find(index);
  const bool routed = layered != routes.points.end() && !layered->second.empty();
  const bool from_subgraph = is_subgraph(edge.from);
  const bool to_subgraph = is_subgraph(edge.to);
  bool start_on_frame = false;
  bool end_on_frame = false;
  if (backward && !routed) {
    route = compute_back_edge_points(*source, *target, vertical, nodes);
  } else {
    route = routed ? layered->second
                   : compute_edge_points_with_obstacles(*source, *target, nodes);
    if (routed && from_subgraph) start_on_frame = cut_at_frame(route, *source, true);
    if (routed && to_subgraph) end_on_frame = cut_at_frame(route, *target, false);
    // A routed loop keeps its shape: straightened it would run through its own node. A route
    // that passes its label's place keeps it too, when straightening would leave the label
    // behind.
    if (edge.from != edge.to || !routed) {
      std::vector<Point> straight =
          straighten_if_aligned(route, *source, *target, vertical, nodes);
      auto centre = routes.label_centres.find(index);
      const bool keeps_label = !routed || centre == routes.label_centres.end() ||
                               !edge.label || trim(*edge.label).empty() ||
                               near_route(centre->second, straight);
      if (keeps_label && straight != route) {
        // The straight route runs between the centres: its ends go back onto the outlines.
        route = std::move(straight);
        start_on_frame = end_on_frame = false;
      }
    }
    const bool trim_start = from_subgraph && !start_on_frame;
    const bool trim_end = to_subgraph && !end_on_frame;
    if (!subgraphs_.empty() && (trim_start || trim_end)) {
      trim_cluster_interior_points(route, *source, *target, trim_start, trim_end);
    }
  }

  if (route.size() >= 2) {
    if (!start_on_frame) route.front() = connection_point_on_node(*source, route[1]);
    if (!end_on_frame) route.back() = connection_point_on_node(*target, route[route.size() - 2]);
  }
  // The layered routes repeat a point where a node's box fills its rank's height: a segment of
  // no length gives a curve no direction there, and an arrowhead at the end none at all.
  drop_repeated_points(route);

  std::optional<Point> label_position;
  if (edge.label && !trim(*edge.label).empty()) {
    Point centre = edge_label_midpoint(route);
    auto layered_centre = routes.label_centres.find(index);
    if (routed && layered_centre != routes.label_centres.end() && !route.empty()) {
      if (near_route(layered_centre->second, route)) centre = layered_centre->second;
    }
    label_position = centre;
  }
  return LayoutEdge{edge.from, edge.to, std::move(route), edge.label, label_position, edge.kind};
}

std::vector<Point> LayoutEngine::compute_back_edge_points(const LayoutNode& source,
                                                          const LayoutNode& target,
                                                          bool vertical,
                                                          const LayoutNodeTable& nodes) const {
  Box s = box_of(source);
  Box t = box_of(target);
  double sx = source.x, sy = source.y, tx = target.x, ty = target.y;
  if (vertical) {
    double lane = sx < tx ? std::min(s.left, t.left) - 30 : std::max(s.right, t.right) + 30;
    bool right = lane > (sx + tx) / 2;
    double s_side = right ? s.right : s.left;
    double t_side = right ? t.right : t.left;
    double dy = 0.3 * std::fabs(sy - ty);
    double e = 0.33 * dy;
    return {{s_side, sy},       {s_side, sy - e},      {lane, sy - dy + e},
            {lane, sy - dy},    {lane, (sy + ty) / 2}, {lane, ty + dy},
            {lane, ty + dy - e}, {t_side, ty + e},     {t_side, ty}};
  }
  double start = std::min(sx, tx) - 30;
  double end = std::max(sx, tx) + 30;
  double lowest = std::max(s.bottom, t.bottom);
  double highest = std::min(s.top, t.top);
  for (const LayoutNode& node : nodes.list()) {
    Box b = box_of(node);
    if (b.right >= start && b.left <= end) {
      lowest = std::max(lowest, b.bottom);
      highest = std::min(highest, b.top);
    }
  }
  double below = lowest + 30;
  double above = highest - 30;
  double mid = (sy + ty) / 2;
  bool use_below = std::fabs(below - mid) <= std::fabs(above - mid);
  double lane = use_below ? below : above;
  double s_side = use_below ? s.bottom : s.top;
  double t_side = use_below ? t.bottom : t.top;
  double dx = 0.3 * std::fabs(sx - tx);
  double e = 0.33 * dx;
  return {{sx, s_side},       {sx - e, s_side},      {sx - dx + e, lane},
          {sx - dx, lane},    {(sx + tx) / 2, lane}, {tx + dx, lane},
          {tx + dx - e, lane}, {tx + e, t_side},     {tx, t_side}};
}

std::vector<Point> LayoutEngine::compute_edge_points_with_obstacles(
    const LayoutNode& source, const LayoutNode& target, const LayoutNodeTable& nodes) const {
  Direction dir = graph_.direction;
  bool vertical = dir == Direction::TopToBottom || dir == Direction::BottomToTop;
  double sx = source.x, sy = source.y, tx = target.x, ty = target.y;
  Point start, end;
  Box corridor;
  if (vertical) {
    bool lower = ty > sy;
    start = {sx, lower ? sy + source.height / 2 : sy - source.height / 2};
    end = {tx, lower ? ty - target.height / 2 : ty + target.height / 2};
    corridor = {std::min(sx, tx), std::min(start.y, end.y), std::max(sx, tx),
                std::max(start.y, end.y)};
  } else {
    bool further_right = tx > sx;
    start = {further_right ? sx + source.width / 2 : sx - source.width / 2, sy};
    end = {further_right ? tx - target.width / 2 : tx + target.width / 2, ty};
    corridor = {std::min(start.x, end.x), std::min(sy, ty), std::max(start.x, end.x),
                std::max(sy, ty)};
  }

  for (const LayoutNode& node : nodes.list()) {
    if (node.id == source.id || node.id == target.id) continue;
    Box b = box_of(node);
    if (!(b.left - 10 < corridor.right && b.right + 10 > corridor.left &&
          b.top - 10 < corridor.bottom && b.bottom + 10 > corridor.top)) {
      continue;
    }
    if (vertical) {
      double line = std::fabs(sx - b.left) < std::fabs(sx - b.right) ? b.left - 30 : b.right + 30;
      Point a{line, start.y};
      Point c{line, end.y};
      return {connection_point_towards(source, a), a, c, connection_point_towards(target, c)};
    }
    double line = std::fabs(sy - b.top) < std::fabs(sy - b.bottom) ? b.top - 30 : b.bottom + 30;
    Point a{start.x, line};
    Point c{end.x, line};
    return {connection_point_towards(source, a), a, c, connection_point_towards(target, c)};
  }

  Point middle = vertical ? Point{tx, (start.y + end.y) / 2} : Point{(start.x + end.x) / 2, ty};
  std::vector<Point> route;
  for (Point p : {connection_point_towards(source, middle), middle,
                  connection_point_towards(target, middle)}) {
    if (route.empty() || !(route.back() == p)) route.push_back(p);
  }
  return route;
}

std::vector<Point> LayoutEngine::straighten_if_aligned(std::vector<Point> points,
                                                       const LayoutNode& source,
                                                       const LayoutNode& target, bool vertical,
                                                       const LayoutNodeTable& nodes) const {
  if (points.size() < 2) return points;
  double difference = vertical ? std::fabs(source.x - target.x) : std::fabs(source.y - target.y);
  if (!(difference < 15)) return points;
  Point a, b;
  if (vertical) {
    double m = (source.x + target.x) / 2;
    a = {m, points.front().y};
    b = {m, points.back().y};
  } else {
    double m = (source.y + target.y) / 2;
    a = {points.front().x, m};
    b = {points.back().x, m};
  }
  for (const LayoutNode& node : nodes.list()) {
    if (node.id == source.id || node.id == target.id) continue;
    Box box = box_of(node);
    box = {box.left - 5, box.top - 5, box.right + 5, box.bottom + 5};
    if (blocks(box, a, b)) return points;
  }
  return {a, b};
}

bool LayoutEngine::nested_in(const std::string& inner, const std::string& outer) const {
  if (!is_subgraph(outer) || inner == outer) return false;
  // The subgraph that directly holds a node or a subgraph.
  auto parent_of = [&](const std::string& id) -> std::optional<std::string> {
    if (!is_subgraph(id)) {
      auto it = node_parent_.find(id);
      return it == node_parent_.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    for (const SubgraphInfo& s : subgraphs_) {
      if (s.id == id) return s.parent;
    }
    return std::nullopt;
  };
  std::set<std::string> seen;
  for (std::optional<std::string> p = parent_of(inner); p && seen.insert(*p).second; p = parent_of(*p)) {
    if (*p == outer) return true;
  }
  return false;
}

std::vector<Point> LayoutEngine::route_to_enclosing_frame(const LayoutNode& inner, const LayoutNode& outer,
                                                          const LayoutNodeTable& nodes,
                                                          const std::vector<LayoutSubgraph>& subgraphs) const {
  // How far the route goes out beyond the frame, and how far along it, before it turns back.
  constexpr double kOut = 18;
  constexpr double kAlong = 24;
  const Box in = box_of(inner);
  const Box frame = box_of(outer);
  struct Side {
    Point out;      // unit outwards
    double gap;     // from the inner box's side to the frame's
  };
  // The side the flow leaves by first, then the others; the first that the route reaches without
  // crossing a node, the nearest of those.
  const Direction dir = graph_.direction;
  std::vector<Side> sides = {{{0, 1}, frame.bottom - in.bottom}, {{1, 0}, frame.right - in.right},
                             {{-1, 0}, in.left - frame.left}, {{0, -1}, in.top - frame.top}};
  if (dir == Direction::BottomToTop) std::swap(sides[0], sides[3]);
  if (dir == Direction::LeftToRight) std::swap(sides[0], sides[1]);
  if (dir == Direction::RightToLeft) std::swap(sides[0], sides[2]);
  std::stable_sort(sides.begin(), sides.end(), [](const Side& a, const Side& b) { return a.gap < b.gap; });
  // The titles, each where it stands before any is moved off the edges, a little larger.
  std::vector<Box> titles;
  for (const LayoutSubgraph& s : subgraphs) {
    if (auto t = title_box(s)) titles.push_back({t->left - 2, t->top - 2, t->right + 2, t->bottom + 2});
  }
  auto clear_of_titles = [&](Point a, Point b) {
    return std::none_of(titles.begin(), titles.end(), [&](const Box& t) {
      return segment_enters_box(a, b, t.left, t.top, t.right, t.bottom);
    });
  };
  auto clear = [&](Point a, Point b) {
    if (!clear_of_titles(a, b)) return false;
    for (const LayoutNode& node : nodes.list()) {
      if (node.id == inner.id) continue;
      const Box box = box_of(node);
      if (segment_enters_box(a, b, box.left, box.top, box.right, box.bottom)) return false;
    }
    return true;
  };
  // Clear of nodes and titles; else clear of titles; else the nearest way out.
  for (int pass = 0; pass < 3; ++pass) {
    for (const Side& side : sides) {
      const bool across_x = side.out.y != 0;  // the side runs along x
      const double lo = across_x ? in.left : in.top, hi = across_x ? in.right : in.bottom;
      const double frame_lo = across_x ? frame.left : frame.top, frame_hi = across_x ? frame.right : frame.bottom;
      const double sign = side.out.x + side.out.y;
      const double inner_side = sign > 0 ? (across_x ? in.bottom : in.right) : (across_x ? in.top : in.left);
      const double frame_side = sign > 0 ? (across_x ? frame.bottom : frame.right) : (across_x ? frame.top : frame.left);
      auto at = [&](double along, double across) { return across_x ? Point{along, across} : Point{across, along}; };
      // Places along the inner side: its middle first, then outwards from it.
      for (int step = 0; step <= 8; ++step) {
        const double offset = (step + 1) / 2 * (hi - lo) / 10 * (step % 2 == 0 ? 1 : -1);
        const double u = (lo + hi) / 2 + offset;
        const Point start = at(u, inner_side);
        const Point beyond = at(u, frame_side + sign * kOut);
        // Along the frame towards its wider part, then back onto it square, within its side (a
        // narrow frame's is shorter than the way along).
        const double margin = std::min(8.0, (frame_hi - frame_lo) / 4);
        const double back = std::clamp(
            u + kAlong <= frame_hi - margin || u - kAlong < frame_lo + margin ? u + kAlong : u - kAlong,
            frame_lo + margin, frame_hi - margin);
        const Point turn = at(back, frame_side + sign * kOut);
        const Point end = at(back, frame_side);
        // A subgraph's side is met where the route crosses it; a node's outline where the ray
        // from its centre does.
        const Point start_on = is_subgraph(inner.id) ? start : connection_point_on_node(inner, beyond);
        // The route as drawn keeps clear of the nodes, its way back onto the frame too.
        if (pass == 0 && !(clear(start_on, beyond) && clear(beyond, turn) && clear(turn, end))) continue;
        if (pass == 1 && !(clear_of_titles(start_on, beyond) && clear_of_titles(beyond, turn) &&
                           clear_of_titles(turn, end))) {
          continue;
        }
        return {start_on, beyond, turn, end};
      }
    }
  }
  return {};
}

void LayoutEngine::place_subgraph_titles(std::vector<LayoutSubgraph>& subgraphs,
                                         const std::vector<LayoutEdge>& edges) const {
  // Drawn curves cut a route's corners a little: the title keeps this far from its points.
  constexpr double kClearOfEdges = 4;
  constexpr double kStep = 2;
  std::vector<Box> labels;
  for (const LayoutEdge& edge : edges) {
    if (!edge.label || !edge.label_position) continue;
    if (auto box = edge_label_box_at(*edge.label, *edge.label_position)) labels.push_back(box_of(*box));
  }
  for (LayoutSubgraph& s : subgraphs) {
    const std::optional<Box> at_middle = title_box(s);
    if (!at_middle) continue;
    const Box home = *at_middle;
    // The band reaches down to the members' margin of 8.
    const double members_top = s.y + s.title.band + 8;
    // The edges that come near the band.
    const Box band{s.x, s.y, s.x + s.width, members_top};
    std::vector<const LayoutEdge*> near;
    for (const LayoutEdge& edge : edges) {
      for (std::size_t i = 0; i + 1 < edge.points.size(); ++i) {
        if (segment_enters_box(edge.points[i], edge.points[i + 1], band.left - 1, band.top - 1, band.right + 1,
                               band.bottom + 1)) {
          near.push_back(&edge);
          break;
        }
      }
    }
    // Along the band within the frame, and down to 4 above the highest member; nearer places
    // first, a move down counting twice a move along.
    const double half = (home.right - home.left) / 2;
    const double reach = std::max(0.0, s.width / 2 - half - 4);
    const double drop = std::max(0.0, std::floor((members_top - 4 - home.bottom) / kStep) * kStep);
    // For each move down, the moves along that put the title on an edge or a label: open ranges
    // of dx, each with what it lies on (an edge counts twice a label, and once however many of
    // its segments it meets there).
    struct Blocked {
      double low, high;
      std::size_t what;  // an edge's place in `near`, or near.size() for a label
    };
    const std::size_t rows = static_cast<std::size_t>(std::lround(drop / kStep)) + 1;
    std::vector<std::vector<Blocked>> blocked(rows);
    const double middle_x = (home.left + home.right) / 2;
    for (std::size_t row = 0; row < rows; ++row) {
      const double top = home.top + static_cast<double>(row) * kStep - kClearOfEdges;
      const double bottom = home.bottom + static_cast<double>(row) * kStep + kClearOfEdges;
      for (std::size_t k = 0; k < near.size(); ++k) {
        const std::vector<Point>& points = near[k]->points;
        for (std::size_t i = 0; i + 1 < points.size(); ++i) {
          const Point p = points[i], q = points[i + 1];
          if (std::max(p.y, q.y) <= top || std::min(p.y, q.y) >= bottom) continue;
          // The part of the segment within the rows the title covers.
          const auto [t0, t1] = clip_segment(p, q, -kInf, top, kInf, bottom);
          const double xa = p.x + (q.x - p.x) * t0, xb = p.x + (q.x - p.x) * t1;
          blocked[row].push_back({std::min(xa, xb) - half - kClearOfEdges - middle_x,
                                  std::max(xa, xb) + half + kClearOfEdges - middle_x, k});
        }
      }
      for (const Box& l : labels) {
        if (l.top >= bottom || l.bottom <= top) continue;
        blocked[row].push_back({l.left - half - kClearOfEdges - middle_x, l.right + half + kClearOfEdges - middle_x,
                                near.size()});
      }
    }
    auto crossings = [&](double dx, std::size_t row) {
      int count = 0;
      std::size_t last = near.size() + 1;
      for (const Blocked& b : blocked[row]) {
        if (dx <= b.low || dx >= b.high) continue;
        if (b.what == near.size()) {
          ++count;
        } else if (b.what != last) {
          count += 2;
          last = b.what;
        }
      }
      return count;
    };
    int best = crossings(0, 0);
    if (best == 0) continue;
    // The places worth trying on each row: no move, and just past either end of each blocked
    // range, within reach; the least crossed wins, then the nearest.
    std::pair<double, double> best_move{0, 0};
    double best_distance = 0;
    for (std::size_t row = 0; row < rows; ++row) {
      std::vector<double> tries{0};
      for (const Blocked& b : blocked[row]) tries.insert(tries.end(), {b.low - 0.5, b.high + 0.5});
      const double dy = static_cast<double>(row) * kStep;
      for (const double dx : tries) {
        if (std::abs(dx) > reach) continue;
        const double distance = std::abs(dx) + 2 * dy;
        if (best == 0 && distance >= best_distance) continue;
        const int count = crossings(dx, row);
        if (count < best || (count == best && distance < best_distance)) {
          best = count;
          best_move = {dx, dy};
          best_distance = distance;
        }
      }
    }
    if (best_move.first != 0 || best_move.second != 0) {
      s.title_at = Point{(home.left + home.right) / 2 + best_move.first, (home.top + home.bottom) / 2 + best_move.second};
    }
  }
}

void LayoutEngine::trim_cluster_interior_points(std::vector<Point>& points,
                                                const LayoutNode& source,
                                                const LayoutNode& target,
                                                bool source_is_subgraph,
                                                bool target_is_subgraph) {
  if (target_is_subgraph && points.size() > 2) {
    std::size_t m = 0;
    while (m < points.size() && strictly_inside(target, points[points.size() - 1 - m])) ++m;
    if (m >= 1 && m < points.size()) points.resize(points.size() - (m - 1));
  }
  if (source_is_subgraph && points.size() > 2) {
    std::size_t k = 0;
    while (k < points.size() && strictly_inside(source, points[k])) ++k;
    if (k >= 2 && k < points.size()) {
      points.erase(points.begin(), points.begin() + static_cast<std::ptrdiff_t>(k - 1));
    }
  }
}

Point LayoutEngine::connection_point_on_node(const LayoutNode& box, Point p) {
  if (auto point = outline_point(box, p)) return *point;
  double half = is_round(box.shape) ? std::min(box.width, box.height) / 2 : box.height / 2;
  return {box.x, box.y - half};
}

Point LayoutEngine::connection_point_towards(const LayoutNode& box, Point p) {
  if (auto point = outline_point(box, p)) return *point;
  double half = is_round(box.shape) ? std::min(box.width, box.height) / 2 : box.width / 2;
  return {box.x + half, box.y};
}

Point LayoutEngine::edge_label_midpoint(const std::vector<Point>& points) {
  return polyline_midpoint(points);
}

std::vector<PortNode> LayoutEngine::port_nodes(const LayoutNodeTable& nodes) const {
  std::vector<PortNode> ports;
  ports.reserve(nodes.list().size());
  for (const LayoutNode& n : nodes.list()) {
    PortNode port{{n.x, n.y}, n.width, n.height, PortOutline::Box, 0};
    switch (n.shape) {
      case NodeShape::Rhombus: port.outline = PortOutline::Diamond; break;
      case NodeShape::Circle:
      case NodeShape::StateStart:
      case NodeShape::StateEnd: port.outline = PortOutline::Ellipse; break;
      case NodeShape::RoundedRect: port.corner = is_state_diagram_ ? 10 : 5; break;
      case NodeShape::Stadium: port.corner = is_state_diagram_ ? 10 : n.height / 2; break;
      case NodeShape::Rectangle: port.corner = is_state_diagram_ ? 10 : 0; break;
      case NodeShape::Hexagon: port.corner = n.height / 3; break;
      case NodeShape::Asymmetric: port.corner = n.height / 2; break;
      case NodeShape::Subroutine: port.corner = 8; break;
      case NodeShape::Cylinder:
      case NodeShape::ForkJoin: break;
    }
    ports.push_back(port);
  }
  return ports;
}

std::vector<PortRoute> LayoutEngine::port_routes(std::vector<LayoutEdge>& edges, const LayoutNodeTable& nodes) const {
  // The table holds each id once, at its place in the list.
  auto node_of = [&](const std::string& id) {
    const LayoutNode* n = nodes.find(id);
    return n ? static_cast<int>(n - nodes.list().data()) : -1;
  };
  std::vector<PortRoute> routes;
  routes.reserve(edges.size());
  for (LayoutEdge& edge : edges) {
    // An arrow's stub carries its head and the straight run before it (svg_writer.h).
    routes.push_back(PortRoute{&edge.points, node_of(edge.from), node_of(edge.to), 6,
                               has_arrowhead(edge.kind) ? kArrowStub : 6.0});
  }
  return routes;
}

void LayoutEngine::spread_edge_ends(std::vector<LayoutEdge>& edges, const LayoutNodeTable& nodes) const {
  const std::vector<PortNode> ports = port_nodes(nodes);
  std::vector<PortRoute> routes = port_routes(edges, nodes);
  const bool vertical = graph_.direction == Direction::TopToBottom || graph_.direction == Direction::BottomToTop;
  spread_ports(ports, routes, PortSettings{vertical, 16, 60, 18});
}

void LayoutEngine::keep_routes_off_nodes(std::vector<LayoutEdge>& edges, const LayoutNodeTable& nodes,
                                         const std::vector<LayoutSubgraph>& subgraphs) const {
  const std::vector<PortNode> ports = port_nodes(nodes);
  std::vector<PortRoute> routes = port_routes(edges, nodes);
  // The routes as they were, one after another: edge i's from before_start[i] to before_start[i + 1].
  std::vector<Point> before;
  std::vector<std::size_t> before_start;
  before_start.reserve(edges.size() + 1);
  std::size_t points = 0;
  for (const LayoutEdge& edge : edges) points += edge.points.size();
  before.reserve(points);
  for (const LayoutEdge& edge : edges) {
    before_start.push_back(before.size());
    before.insert(before.end(), edge.points.begin(), edge.points.end());
  }
  before_start.push_back(before.size());
  const bool vertical = graph_.direction == Direction::TopToBottom || graph_.direction == Direction::BottomToTop;
  std::vector<char> clear_of_nodes;
  diagram::keep_routes_off_nodes(ports, routes, vertical, &clear_of_nodes);
  // The frames, and for each edge those that hold one of its ends (or are one): the subgraphs
  // that hold it, walking out from the node or subgraph it names.
  std::vector<Box> frames;
  frames.reserve(subgraphs.size());
  std::unordered_map<std::string_view, std::size_t> frame_of;
  for (std::size_t f = 0; f < subgraphs.size(); ++f) {
    const LayoutSubgraph& s = subgraphs[f];
    frames.push_back({s.x, s.y, s.x + s.width, s.y + s.height});
    frame_of.emplace(s.id, f);
  }
  std::unordered_map<std::string_view, const SubgraphInfo*> info_of;
  for (const SubgraphInfo& s : subgraphs_) info_of.emplace(s.id, &s);
  std::vector<std::vector<std::size_t>> holding(edges.size());
  if (!frames.empty()) {
    for (std::size_t e = 0; e < edges.size(); ++e) {
      for (const std::string* end : {&edges[e].from, &edges[e].to}) {
        std::optional<std::string_view> at;
        if (info_of.count(*end)) {
          at = *end;
        } else if (auto parent = node_parent_.find(*end); parent != node_parent_.end()) {
          at = parent->second;
        }
        // A repeated id may name an ancestor as its own child: the walk ends after every subgraph.
        for (std::size_t steps = 0; at && steps <= subgraphs_.size(); ++steps) {
          if (auto f = frame_of.find(*at); f != frame_of.end()) holding[e].push_back(f->second);
          const auto info = info_of.find(*at);
          if (info == info_of.end() || !info->second->parent) break;
          at = *info->second->parent;
        }
      }
    }
  }
  diagram::route_clear_of_boxes(ports, frames, holding, routes, vertical, &clear_of_nodes);
  // A label that stood on a stretch of its route taken elsewhere goes with it, to the middle of
  // the new route.
  for (std::size_t i = 0; i < edges.size(); ++i) {
    LayoutEdge& edge = edges[i];
    if (!edge.label_position) continue;
    const std::span<const Point> was(before.data() + before_start[i], before.data() + before_start[i + 1]);
    if (std::equal(edge.points.begin(), edge.points.end(), was.begin(), was.end())) continue;
    auto near = [&](std::span<const Point> route) {
      for (std::size_t k = 0; k + 1 < route.size(); ++k) {
        const Point a = route[k], b = route[k + 1], c = *edge.label_position;
        const double length = distance(a, b);
        const double t = length > 0 ? std::clamp(((c.x - a.x) * (b.x - a.x) + (c.y - a.y) * (b.y - a.y)) / (length * length), 0.0, 1.0) : 0;
        if (distance(c, {a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t}) < 1) return true;
      }
      return false;
    };
    if (near(was) && !near(edge.points)) edge.label_position = edge_label_midpoint(edge.points);
  }
}

namespace {

// A way round a frame: where it meets the outline, the corners it passes and where it leaves.
struct Way {
  std::array<Point, 6> points;
  std::size_t size = 0;
  void add(Point p) { points[size++] = p; }
};

}  // namespace

void LayoutEngine::route_round_frames(std::vector<LayoutEdge>& edges, const LayoutNodeTable& nodes,
                                      const std::vector<LayoutSubgraph>& subgraphs) const {
  if (subgraphs.empty()) return;
  std::vector<Box> frames;
  frames.reserve(subgraphs.size());
  for (const LayoutSubgraph& s : subgraphs) frames.push_back({s.x, s.y, s.x + s.width, s.y + s.height});
  auto holds = [](const Box& outer, const Box& inner) {
    return inner.left >= outer.left - 0.5 && inner.top >= outer.top - 0.5 && inner.right <= outer.right + 0.5 &&
           inner.bottom <= outer.bottom + 0.5;
  };
  auto enters = [](Point a, Point b, const Box& box) {
    if (std::max(a.x, b.x) <= box.left || std::min(a.x, b.x) >= box.right || std::max(a.y, b.y) <= box.top ||
        std::min(a.y, b.y) >= box.bottom) {
      return false;
    }
    return segment_enters_box(a, b, box.left, box.top, box.right, box.bottom);
  };
  // The bounds of each route, kept as routes change.
  std::vector<Box> bounds;
  bounds.reserve(edges.size());
  for (const LayoutEdge& edge : edges) bounds.push_back(bounds_of_points(edge.points));
  std::vector<Box> node_boxes;
  node_boxes.reserve(nodes.list().size());
  for (const LayoutNode& n : nodes.list()) node_boxes.push_back(box_of(n));
  // Each edge's label box where it stands, a little larger (none: left above right). A way round
  // keeps off the other edges' labels and the titles where some way does.
  constexpr double kLabelClearance = 2;
  std::vector<Box> label_boxes(edges.size(), Box{kInf, kInf, -kInf, -kInf});
  auto place_label = [&](std::size_t e) {
    const LayoutEdge& edge = edges[e];
    label_boxes[e] = Box{kInf, kInf, -kInf, -kInf};
    if (!edge.label || !edge.label_position) return;
    if (const auto box = edge_label_box_at(*edge.label, *edge.label_position)) {
      label_boxes[e] = {box->x0 - kLabelClearance, box->y0 - kLabelClearance, box->x1 + kLabelClearance,
                        box->y1 + kLabelClearance};
    }
  };
  for (std::size_t e = 0; e < edges.size(); ++e) place_label(e);
  // And the frames' titles where they stand, which make way for the routes only within their
  // bands.
  std::vector<Box> title_boxes;
  for (const LayoutSubgraph& s : subgraphs) {
    if (const auto t = title_box(s)) {
      title_boxes.push_back({t->left - kLabelClearance, t->top - kLabelClearance, t->right + kLabelClearance,
                             t->bottom + kLabelClearance});
    }
  }
  // What stands near each frame, as far out as the outermost track and a little more: the nodes,
  // the labels, and the level and upright runs of the edges, each sorted by where it lies across
  // its course so that the runs alongside a piece of the way round are found by halving. Gathered
  // the first time a route is taken round the frame, and kept up to date as routes change.
  constexpr int kTracks = 16;
  constexpr double kReach = 8 + 6 * kTracks + 8;
  struct Run {
    std::size_t edge;
    std::size_t version;  // of the edge's route when the run was taken; older ones no longer lie there
    Point a, b;
  };
  std::vector<std::size_t> version(edges.size(), 0);
  struct Near {
    bool gathered = false;
    std::vector<std::size_t> nodes;  // by their left sides
    double widest = 0;               // of the nodes
    // The edges whose labels lie near, by the labels' left sides, and those whose labels moved
    // near since (a moved label is passed over where it stood).
    std::vector<std::pair<double, std::size_t>> labels;
    std::vector<std::size_t> labels_added;
    double widest_label = 0;
    // Sorted, and the few added since, unsorted: they are sorted in once there are more.
    std::vector<Run> level, upright, level_added, upright_added;
  };
  std::vector<Near> near(frames.size());
  auto reach_of = [&](std::size_t f) {
    const Box& frame = frames[f];
    return Box{frame.left - kReach, frame.top - kReach, frame.right + kReach, frame.bottom + kReach};
  };
  auto by_y = [](const Run& p, const Run& q) { return p.a.y < q.a.y; };
  auto by_x = [](const Run& p, const Run& q) { return p.a.x < q.a.x; };
  // Adds the runs of edge e that meet `reach`: at the end, or each where it sorts.
  auto add_runs = [&](Near& at, const Box& reach, std::size_t e, bool in_order) {
    if (!boxes_meet(bounds[e], reach, 0)) return;
    const std::vector<Point>& route = edges[e].points;
    for (std::size_t i = 0; i + 1 < route.size(); ++i) {
      const Point c = route[i], d = route[i + 1];
      const bool level = std::fabs(c.y - d.y) <= 1e-6, upright = std::fabs(c.x - d.x) <= 1e-6;
      if (!level && !upright) continue;
      const Box run{std::min(c.x, d.x), std::min(c.y, d.y), std::max(c.x, d.x), std::max(c.y, d.y)};
      if (!boxes_meet(run, reach, 0)) continue;
      const Run taken{e, version[e], c, d};
      if (level) (in_order ? at.level_added : at.level).push_back(taken);
      if (upright) (in_order ? at.upright_added : at.upright).push_back(taken);
    }
    if (!in_order) return;
    auto sort_in = [](std::vector<Run>& sorted, std::vector<Run>& added, auto by) {
      if (added.size() <= 32) return;
      const auto middle = static_cast<std::ptrdiff_t>(sorted.size());
      std::sort(added.begin(), added.end(), by);
      sorted.insert(sorted.end(), added.begin(), added.end());
      std::inplace_merge(sorted.begin(), sorted.begin() + middle, sorted.end(), by);
      added.clear();
    };
    sort_in(at.level, at.level_added, by_y);
    sort_in(at.upright, at.upright_added, by_x);
  };
  auto near_frame = [&](std::size_t f) -> const Near& {
    Near& at = near[f];
    if (at.gathered) return at;
    const Box reach = reach_of(f);
    for (std::size_t n = 0; n < node_boxes.size(); ++n) {
      if (!boxes_meet(node_boxes[n], reach, 0)) continue;
      at.nodes.push_back(n);
      at.widest = std::max(at.widest, node_boxes[n].right - node_boxes[n].left);
    }
    std::stable_sort(at.nodes.begin(), at.nodes.end(),
                     [&](std::size_t p, std::size_t q) { return node_boxes[p].left < node_boxes[q].left; });
    for (std::size_t e = 0; e < edges.size(); ++e) {
      if (!boxes_meet(label_boxes[e], reach, 0)) continue;
      at.labels.emplace_back(label_boxes[e].left, e);
      at.widest_label = std::max(at.widest_label, label_boxes[e].right - label_boxes[e].left);
    }
    std::sort(at.labels.begin(), at.labels.end());
    for (std::size_t e = 0; e < edges.size(); ++e) add_runs(at, reach, e, false);
    std::sort(at.level.begin(), at.level.end(), by_y);
    std::sort(at.upright.begin(), at.upright.end(), by_x);
    at.gathered = true;
    return at;
  };
  // A route taken round a frame replaces its runs near every frame gathered so far.
  auto rerouted = [&](std::size_t e) {
    ++version[e];
    for (std::size_t f = 0; f < near.size(); ++f) {
      if (near[f].gathered) add_runs(near[f], reach_of(f), e, true);
    }
  };
  for (std::size_t index = 0; index < edges.size(); ++index) {
    LayoutEdge& edge = edges[index];
    if (edge.points.size() < 2) continue;
    if (std::none_of(frames.begin(), frames.end(), [&](const Box& f) { return boxes_meet(f, bounds[index], 0); })) {
      continue;
    }
    // Each end's box: its node's, or its frame's where it names a subgraph.
    const LayoutNode* const from_node = nodes.find(edge.from);
    const LayoutNode* const to_node = nodes.find(edge.to);
    auto end_box = [&](const std::string& id) -> std::optional<Box> {
      if (const LayoutNode* n = id == edge.from ? from_node : to_node) return box_of(*n);
      for (std::size_t f = 0; f < subgraphs.size(); ++f) {
        if (subgraphs[f].id == id) return frames[f];
      }
      return std::nullopt;
    };
    const std::optional<Box> source = end_box(edge.from), target = end_box(edge.to);
    if (!source || !target) continue;
    const Box from = *source, to = *target;
    // The frames the route may not cross: those that hold neither end.
    std::vector<std::size_t> avoid;
    for (std::size_t f = 0; f < frames.size(); ++f) {
      if (!holds(frames[f], from) && !holds(frames[f], to)) avoid.push_back(f);
    }
    if (avoid.empty()) continue;
    // What stands near the frame being gone round, set by the search for each frame.
    const Near* around = nullptr;
    auto blocked = [&](Point a, Point b, std::size_t skip) {
      const std::vector<LayoutNode>& list = nodes.list();
      // Only a node whose left side lies within the widest node's width of the run can meet it.
      const double low = std::min(a.x, b.x) - around->widest - 1, high = std::max(a.x, b.x);
      auto n = std::partition_point(around->nodes.begin(), around->nodes.end(),
                                    [&](std::size_t i) { return node_boxes[i].left < low; });
      for (; n != around->nodes.end() && node_boxes[*n].left < high; ++n) {
        if (&list[*n] != from_node && &list[*n] != to_node && enters(a, b, node_boxes[*n])) return true;
      }
      for (const std::size_t f : avoid) {
        if (f != skip && enters(a, b, frames[f])) return true;
      }
      return false;
    };
    // Whether the run a-b passes through the label of another edge or a frame's title.
    auto over_a_label = [&](Point a, Point b) {
      if (std::any_of(title_boxes.begin(), title_boxes.end(), [&](const Box& t) { return enters(a, b, t); })) {
        return true;
      }
      auto meets = [&](std::size_t e) { return e != index && enters(a, b, label_boxes[e]); };
      const double low = std::min(a.x, b.x) - around->widest_label - 1, high = std::max(a.x, b.x);
      auto l = std::partition_point(around->labels.begin(), around->labels.end(),
                                    [&](const auto& label) { return label.first < low; });
      for (; l != around->labels.end() && l->first < high; ++l) {
        // One that has moved since it was gathered is met where it stands now, below.
        if (label_boxes[l->second].left == l->first && meets(l->second)) return true;
      }
      return std::any_of(around->labels_added.begin(), around->labels_added.end(), meets);
    };
    // Whether the level or upright run a-b runs within 4 of a run of another edge alongside it.
    auto along_another = [&](Point a, Point b) {
      const bool level = std::fabs(a.y - b.y) < 1e-9;
      auto shared_span = [](double p, double q, double r, double t) {
        return std::min(std::max(p, q), std::max(r, t)) - std::max(std::min(p, q), std::min(r, t));
      };
      const std::vector<Run>& runs = level ? around->level : around->upright;
      auto across = [level](const Run& r) { return level ? r.a.y : r.a.x; };
      const double at = level ? a.y : a.x;
      auto alongside = [&](const Run& run) {
        const Point c = run.a, d = run.b;
        if (run.edge == index || run.version != version[run.edge] ||
            (level ? std::fabs(c.y - a.y) >= 4 : std::fabs(c.x - a.x) >= 4)) {
          return false;
        }
        const double shared = level ? shared_span(a.x, b.x, c.x, d.x) : shared_span(a.y, b.y, c.y, d.y);
        return shared > 8;
      };
      auto run = std::partition_point(runs.begin(), runs.end(), [&](const Run& r) { return across(r) < at - 5; });
      for (; run != runs.end() && across(*run) <= at + 5; ++run) {
        if (alongside(*run)) return true;
      }
      for (const Run& added : level ? around->level_added : around->upright_added) {
        if (!(across(added) < at - 5) && across(added) <= at + 5 && alongside(added)) return true;
      }
      return false;
    };
    // A frame the route found no way round is not tried again.
    std::vector<bool> tried(frames.size(), false);
    for (std::size_t pass = 0; pass < std::min<std::size_t>(2 * avoid.size(), 16); ++pass) {
      bool changed = false;
      for (const std::size_t f : avoid) {
        if (tried[f]) continue;
        std::vector<Point>& points = edge.points;
        const Box& frame = frames[f];
        bool crosses = false;
        for (std::size_t i = 0; i + 1 < points.size() && !crosses; ++i) {
          const Box inner{frame.left + 1, frame.top + 1, frame.right - 1, frame.bottom - 1};
          crosses = enters(points[i], points[i + 1], inner);
        }
        if (!crosses) continue;
        // Along the frame's sides, on a track of its own 6 beyond the other edges' runs there, as
        // near as that leaves it; nearer still where something stands in the way.
        // An end that stands nearer the frame than that leaves a narrower way round.
        double room = kInf;
        for (const Point& end : {points.front(), points.back()}) {
          room = std::min(room,
                          std::max({frame.left - end.x, end.x - frame.right, frame.top - end.y, end.y - frame.bottom}));
        }
        bool found = false;
        std::array<double, kTracks + 2> margins;
        for (int track = 0; track < kTracks; ++track) margins[static_cast<std::size_t>(track)] = 8 + 6 * track;
        around = &near_frame(f);
        margins[kTracks] = 4.0;
        margins[kTracks + 1] = std::min(3.0, room - 1);
        bool only_near = false;
        // The way taken: the nearest clear of the other labels, else the nearest over one.
        struct Taken {
          Way way;
          std::size_t first = 0, last = 0;  // the route's first and last segments within `outline`
          Box outline{};
        };
        std::optional<Taken> over_label;
        std::optional<Taken> taken;
        for (const double margin : margins) {
          if (margin < 2 || (only_near && margin >= 8)) continue;
          const Box g{frame.left - margin, frame.top - margin, frame.right + margin, frame.bottom + margin};
          auto within = [&](Point p) { return p.x > g.left && p.x < g.right && p.y > g.top && p.y < g.bottom; };
          if (within(points.front()) || within(points.back())) continue;
          std::size_t first = points.size(), last = 0;
          Point entry{}, exit{};
          for (std::size_t i = 0; i + 1 < points.size(); ++i) {
            const Point a = points[i], b = points[i + 1];
            // A segment wholly to one side of the outline has no piece within it.
            if (std::max(a.x, b.x) < g.left || std::min(a.x, b.x) > g.right || std::max(a.y, b.y) < g.top ||
                std::min(a.y, b.y) > g.bottom) {
              continue;
            }
            const auto [t0, t1] = clip_segment(a, b, g.left, g.top, g.right, g.bottom);
            if (!(t0 < t1)) continue;
            if (first == points.size()) first = i, entry = {a.x + (b.x - a.x) * t0, a.y + (b.y - a.y) * t0};
            last = i;
            exit = {a.x + (b.x - a.x) * t1, a.y + (b.y - a.y) * t1};
          }
          if (first == points.size()) break;
          // Places along the outline, clockwise from the top left corner.
          const double w = g.right - g.left, h = g.bottom - g.top, around = 2 * (w + h);
          auto place = [&](Point p) {
            const double top = std::fabs(p.y - g.top), right = std::fabs(p.x - g.right);
            const double bottom = std::fabs(p.y - g.bottom), left = std::fabs(p.x - g.left);
            const double nearest = std::min({top, right, bottom, left});
            if (nearest == top) return std::clamp(p.x - g.left, 0.0, w);
            if (nearest == right) return w + std::clamp(p.y - g.top, 0.0, h);
            if (nearest == bottom) return w + h + std::clamp(g.right - p.x, 0.0, w);
            return 2 * w + h + std::clamp(g.bottom - p.y, 0.0, h);
          };
          // The point moved onto the outline's nearest side, exactly: a corner between two runs
          // along it is then square, and drawn round as such, and a run it was on stays level or
          // upright.
          auto onto_outline = [&](Point p) -> Point {
            const double top = std::fabs(p.y - g.top), right = std::fabs(p.x - g.right);
            const double bottom = std::fabs(p.y - g.bottom), left = std::fabs(p.x - g.left);
            const double nearest = std::min({top, right, bottom, left});
            const double x = std::clamp(p.x, g.left, g.right), y = std::clamp(p.y, g.top, g.bottom);
            if (nearest == top) return {x, g.top};
            if (nearest == right) return {g.right, y};
            if (nearest == bottom) return {x, g.bottom};
            return {g.left, y};
          };
          const std::array<std::pair<double, Point>, 4> corners = {
              {{0, {g.left, g.top}},
               {w, {g.right, g.top}},
               {w + h, {g.right, g.bottom}},
               {2 * w + h, {g.left, g.bottom}}}};
          const double from_place = place(entry), to_place = place(exit);
          entry = onto_outline(entry);
          exit = onto_outline(exit);
          // How far on round the outline a place lies from another, one way: a difference of two
          // places taken into [0, around). Both lie on the outline, so the sum lies in [0, 2 around],
          // where taking `around` off is exact.
          auto onward = [around](double difference) {
            double on = difference + around;
            while (on >= around) on -= around;
            return on;
          };
          std::optional<Way> best, best_over_label;
          double best_length = kInf, best_over_label_length = kInf;
          int stood_in_the_way = 0;
          for (const bool clockwise : {true, false}) {
            const double span = onward(clockwise ? to_place - from_place : from_place - to_place);
            std::array<std::pair<double, Point>, 4> passed;
            std::size_t corners_passed = 0;
            for (const auto& [at, corner] : corners) {
              const double ahead = onward(clockwise ? at - from_place : from_place - at);
              if (ahead > 0 && ahead < span) passed[corners_passed++] = {ahead, corner};
            }
            std::sort(passed.begin(), passed.begin() + static_cast<std::ptrdiff_t>(corners_passed),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
            Way piece;
            piece.add(entry);
            for (std::size_t c = 0; c < corners_passed; ++c) piece.add(passed[c].second);
            piece.add(exit);
            bool clear = true, on_label = false;
            for (std::size_t i = 0; i + 1 < piece.size && clear; ++i) {
              if (blocked(piece.points[i], piece.points[i + 1], f)) {
                clear = false;
                ++stood_in_the_way;
              } else {
                clear = !along_another(piece.points[i], piece.points[i + 1]);
                on_label = on_label || (clear && over_a_label(piece.points[i], piece.points[i + 1]));
              }
            }
            if (clear && !on_label && span < best_length) best = piece, best_length = span;
            if (clear && on_label && span < best_over_label_length) best_over_label = piece, best_over_label_length = span;
          }
          // A node or frame in the way both ways round stays in the way of the tracks further
          // out: only the ways nearer the frame are left to try.
          if (stood_in_the_way == 2) only_near = true;
          if (!best && best_over_label && !over_label) over_label = Taken{*best_over_label, first, last, g};
          if (!best) continue;
          taken = Taken{*best, first, last, g};
          break;
        }
        if (!taken) taken = over_label;
        if (taken) {
          const std::size_t first = taken->first, last = taken->last;
          const std::optional<Way> best = taken->way;
          const Box g = taken->outline;
          auto within = [&](Point p) { return p.x > g.left && p.x < g.right && p.y > g.top && p.y < g.bottom; };
          // The turns onto the outline and off it are drawn tight: a point just before each, on
          // the route's own course, keeps the curve from cutting wide across what stands beside.
          auto short_of = [](Point at, Point from) {
            const double d = distance(at, from);
            const double run = std::min(6.0, d / 2);
            return d > 0 ? Point{at.x + (from.x - at.x) / d * run, at.y + (from.y - at.y) / d * run} : at;
          };
          const Point* const way_begin = best->points.data();
          const Point* const way_end = way_begin + best->size;
          std::vector<Point> route;
          route.reserve(first + 3 + best->size + (points.size() - last));
          route.assign(points.begin(), points.begin() + static_cast<std::ptrdiff_t>(first) + 1);
          route.push_back(short_of(*way_begin, points[first]));
          route.insert(route.end(), way_begin, way_end);
          route.push_back(short_of(*(way_end - 1), points[last + 1]));
          route.insert(route.end(), points.begin() + static_cast<std::ptrdiff_t>(last) + 1, points.end());
          drop_repeated_points(route);
          // A label left on the frame's ground goes to the middle of the way round.
          if (edge.label_position && within(*edge.label_position)) {
            const std::array<Point, 6>& way = best->points;
            std::size_t longest = 0;
            for (std::size_t i = 0; i + 1 < best->size; ++i) {
              if (distance(way[i], way[i + 1]) > distance(way[longest], way[longest + 1])) longest = i;
            }
            const Point a = way[longest], b = way[longest + 1];
            edge.label_position = Point{(a.x + b.x) / 2, (a.y + b.y) / 2};
            place_label(index);
            for (std::size_t n = 0; n < near.size(); ++n) {
              if (near[n].gathered && boxes_meet(label_boxes[index], reach_of(n), 0)) {
                near[n].labels_added.push_back(index);
                near[n].widest_label =
                    std::max(near[n].widest_label, label_boxes[index].right - label_boxes[index].left);
              }
            }
          }
          points = std::move(route);
          bounds[index] = bounds_of_points(points);
          rerouted(index);
          changed = found = true;
        }
        if (!found) tried[f] = true;
      }
      if (!changed) break;
    }
  }
}

namespace {

// Whether the boxes overlap by more than half a unit.
bool overlap(const Box& a, const Box& b) { return boxes_meet(a, b, -0.5); }

// A polyline measured along its length: the point at a distance from its start, and the distance
// at which it passes nearest to a point.
struct Measured {
  const std::vector<Point>& points;
  std::vector<double> along;

  explicit Measured(const std::vector<Point>& route) : points(route) {
    along.reserve(std::max<std::size_t>(points.size(), 1));
    along.push_back(0);
    for (std::size_t k = 0; k + 1 < points.size(); ++k) along.push_back(along.back() + distance(points[k], points[k + 1]));
  }
  double length() const { return along.back(); }
  Point at(double s) const {
    // The first piece that ends at `s` or beyond, or the last: `along` only grows.
    std::size_t k = 0;
    if (along.size() > 2) {
      k = static_cast<std::size_t>(std::lower_bound(along.begin() + 1, along.end() - 1, s) - along.begin()) - 1;
    }
    const double piece = along[k + 1] - along[k];
    const double t = piece > 0 ? std::clamp((s - along[k]) / piece, 0.0, 1.0) : 0;
    return {points[k].x + (points[k + 1].x - points[k].x) * t, points[k].y + (points[k + 1].y - points[k].y) * t};
  }
  double nearest_to(Point c) const {
    double best = 0, nearest = kInf;
    for (std::size_t k = 0; k + 1 < points.size(); ++k) {
      const double piece = along[k + 1] - along[k];
      const Point a = points[k], b = points[k + 1];
      const double t = piece > 0 ? std::clamp(((c.x - a.x) * (b.x - a.x) + (c.y - a.y) * (b.y - a.y)) / (piece * piece), 0.0, 1.0) : 0;
      const double d = distance({a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t}, c);
      if (d < nearest) {
        nearest = d;
        best = along[k] + piece * t;
      }
    }
    return best;
  }
};

// A place a label is tried at: what moving it there costs, and the order it is made in (step,
// then place at that step), which settles ties.
struct Try {
  double cost;
  std::uint64_t made;
  Point centre;
};

// The places of one step of one kind (over the route, or beside it), one at a time in the order
// they are made in, which is also the order of their costs: over the route 0, then 4 and -4, 8 and
// -8... as far as there is room, beside it room + 12 and its opposite, then every 8 further.
struct Maker {
  Try next;      // the place it makes now
  Point on;      // where the step falls on the route
  double value;  // how far aside `next` stands, before its sign
  double last;   // the furthest aside a place stands
  double base;   // the cost of the step, to which the distance aside is added
  bool upright, negative, beside;

  void place(std::uint64_t made) {
    const double o = negative ? -value : value;
    next = {base + value, made, upright ? Point{on.x + o, on.y} : Point{on.x, on.y + o}};
  }
  // On to the next place; false past the last.
  bool advance() {
    const std::uint64_t made = next.made + 1;
    if (!negative && (beside || value != 0)) {
      negative = true;
    } else {
      value += beside ? 8 : 4;
      negative = false;
    }
    if (!(value <= last)) return false;
    place(made);
    return true;
  }
};

// A maker in its kind's heap, by the place it makes next: the heaps move these, not the makers.
struct Queued {
  double cost;
  std::uint64_t made;
  std::uint32_t maker;
};

bool later_queued(const Queued& a, const Queued& b) {
  return a.cost > b.cost || (a.cost == b.cost && a.made > b.made);
}

// The first of a heap (by `later_queued`, as std::push_heap keeps it) replaced: moved down to where
// it stands.
void sift_down(std::vector<Queued>& heap, Queued item) {
  std::size_t i = 0;
  const std::size_t n = heap.size();
  for (;;) {
    std::size_t c = 2 * i + 1;
    if (c >= n) break;
    if (c + 1 < n && later_queued(heap[c], heap[c + 1])) ++c;
    if (!later_queued(item, heap[c])) break;
    heap[i] = heap[c];
    i = c;
  }
  heap[i] = item;
}

}  // namespace

void LayoutEngine::keep_labels_off_heads(std::vector<LayoutEdge>& edges, const LayoutNodeTable& nodes,
                                         const std::vector<LayoutSubgraph>& subgraphs) const {
  // The labels in the order the writer takes them, each with its edge.
  std::vector<std::size_t> owner;
  std::vector<LabelPlace> places;
  for (std::size_t i = 0; i < edges.size(); ++i) {
    if (!edges[i].label_position || !edges[i].label) continue;
    const auto size = edge_label_box(*edges[i].label);
    if (!size) continue;
    owner.push_back(i);
    places.push_back({edges[i].label_position->x, edges[i].label_position->y, size->first, size->second});
  }
  if (places.empty()) return;
  // Where each arrowhead is drawn: a triangle from the route's end back along its last segment,
  // 8 long and 8 wide (11 for a thick arrow), taken by its bounding box.
  std::vector<Box> heads;
  for (const LayoutEdge& edge : edges) {
    if (!has_arrowhead(edge.kind) || edge.points.size() < 2) continue;
    const Point end = edge.points.back();
    std::size_t k = edge.points.size() - 1;
    while (k > 0 && distance(edge.points[k - 1], end) < 1e-9) --k;
    if (k == 0) continue;
    const Point before = edge.points[k - 1];
    const double length = distance(before, end);
    const double reach = edge.kind == EdgeKind::ThickArrow ? 11 : 8;
    const double ux = (end.x - before.x) / length, uy = (end.y - before.y) / length;
    const Point base{end.x - ux * reach, end.y - uy * reach};
    const double half = reach / 2;
    const Point left{base.x - uy * half, base.y + ux * half}, right{base.x + uy * half, base.y - ux * half};
    heads.push_back({std::min({end.x, left.x, right.x}), std::min({end.y, left.y, right.y}),
                     std::max({end.x, left.x, right.x}), std::max({end.y, left.y, right.y})});
  }
  // The heads by their left sides: those a box may overlap are found by halving.
  std::sort(heads.begin(), heads.end(), [](const Box& a, const Box& b) { return a.left < b.left; });
  double widest_head = 0;
  for (const Box& h : heads) widest_head = std::max(widest_head, h.right - h.left);
  auto on_a_head = [&](const Box& box) {
    auto h = std::partition_point(heads.begin(), heads.end(),
                                  [&](const Box& head) { return head.left < box.left - widest_head - 1; });
    for (; h != heads.end() && h->left < box.right; ++h) {
      if (overlap(box, *h)) return true;
    }
    return false;
  };
  auto box_at = [](const LabelPlace& p) {
    return Box{p.x - p.width / 2, p.y - p.height / 2, p.x + p.width / 2, p.y + p.height / 2};
  };
  // Whether a box meets one of `boxes` with the clearance, the boxes sorted by their left sides and
  // none wider than `widest`: only those from the first that may reach the box's left side to the
  // last that begins before its right side are looked at.
  auto any_meets = [](const std::vector<Box>& boxes, double widest, const Box& box, double clearance) {
    auto b = std::partition_point(boxes.begin(), boxes.end(),
                                  [&](const Box& o) { return o.left < box.left - widest - clearance - 1; });
    for (; b != boxes.end() && b->left < box.right + clearance; ++b) {
      if (boxes_meet(box, *b, clearance)) return true;
    }
    return false;
  };
  // Which frames a box lies in (1), out of (0) or across the side of (2).
  std::vector<Box> frames;
  frames.reserve(subgraphs.size());
  for (const LayoutSubgraph& s : subgraphs) frames.push_back({s.x, s.y, s.x + s.width, s.y + s.height});
  auto side_of = [](const Box& box, const Box& f) {
    const bool in = box.left >= f.left && box.right <= f.right && box.top >= f.top && box.bottom <= f.bottom;
    return in ? 1 : overlap(box, f) ? 2 : 0;
  };
  auto sides = [&](const Box& box) {
    std::vector<int> out;
    out.reserve(subgraphs.size());
    for (const Box& f : frames) out.push_back(side_of(box, f));
    return out;
  };

  // The bounds of each route: the routes stay as they are while their labels move.
  std::vector<Box> route_bounds;
  route_bounds.reserve(edges.size());
  for (const LayoutEdge& edge : edges) route_bounds.push_back(bounds_of_points(edge.points));
  std::vector<Box> node_boxes;
  node_boxes.reserve(nodes.list().size());
  for (const LayoutNode& n : nodes.list()) node_boxes.push_back(box_of(n));
  // Every run of every route, edge by edge in order, and the runs by the cells of a coarse grid
  // that they meet, so that the runs near a place are found without going through every edge.
  struct Segment {
    std::size_t edge;
    Point a, b;
    Box box;
    int first_row = 0, last_row = 0, first_column = 0, last_column = 0;  // the cells it meets
  };
  std::vector<Segment> segments;
  Box extent{kInf, kInf, -kInf, -kInf};
  for (std::size_t j = 0; j < edges.size(); ++j) {
    const std::vector<Point>& route = edges[j].points;
    for (std::size_t q = 0; q + 1 < route.size(); ++q) {
      const Point a = route[q], b = route[q + 1];
      const Box run{std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x), std::max(a.y, b.y)};
      segments.push_back({j, a, b, run});
      if (!(run.left <= run.right && run.top <= run.bottom)) continue;
      extent = {std::min(extent.left, run.left), std::min(extent.top, run.top), std::max(extent.right, run.right),
                std::max(extent.bottom, run.bottom)};
    }
  }
  // About as many cells as runs, none narrower than a label.
  const int grid = std::clamp(static_cast<int>(std::sqrt(static_cast<double>(segments.size()))), 1, 64);
  const double cell_width = std::max((extent.right - extent.left) / grid, 64.0);
  const double cell_height = std::max((extent.bottom - extent.top) / grid, 64.0);
  // Clamped first, the cell is the truncation: the same as the floor for a value of at least 0.
  const double last_cell = grid - 1.0;
  auto column = [&](double x) {
    return static_cast<int>(std::min(std::max((x - extent.left) / cell_width, 0.0), last_cell));
  };
  auto row = [&](double y) {
    return static_cast<int>(std::min(std::max((y - extent.top) / cell_height, 0.0), last_cell));
  };
  // Each cell's runs are cell_runs[cell_start[c]] up to cell_runs[cell_start[c + 1]].
  const bool gridded = extent.left <= extent.right;
  std::vector<std::size_t> cell_start(gridded ? static_cast<std::size_t>(grid * grid) + 1 : 0, 0), cell_runs;
  auto spans = [](const Box& b) { return b.left <= b.right && b.top <= b.bottom; };
  if (gridded) {
    for (Segment& g : segments) {
      if (!spans(g.box)) continue;
      g.first_row = row(g.box.top);
      g.last_row = row(g.box.bottom);
      g.first_column = column(g.box.left);
      g.last_column = column(g.box.right);
      for (int r = g.first_row; r <= g.last_row; ++r) {
        for (int c = g.first_column; c <= g.last_column; ++c) ++cell_start[static_cast<std::size_t>(r * grid + c) + 1];
      }
    }
    for (std::size_t c = 1; c < cell_start.size(); ++c) cell_start[c] += cell_start[c - 1];
    cell_runs.resize(cell_start.back());
    std::vector<std::size_t> filled(cell_start.begin(), cell_start.end() - 1);
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const Segment& g = segments[i];
      if (!spans(g.box)) continue;
      for (int r = g.first_row; r <= g.last_row; ++r) {
        for (int c = g.first_column; c <= g.last_column; ++c) cell_runs[filled[static_cast<std::size_t>(r * grid + c)]++] = i;
      }
    }
  }
  // The runs that meet a box, but those of one edge, each once in the order of `segments`. A run
  // and the box share a cell where they meet: the run is taken in the first cell they share.
  // `visit` is shown them cell by cell, and ends the search by returning true.
  auto each_run_meeting = [&](const Box& where, std::size_t skip, auto&& visit) {
    if (!gridded || !spans(where)) return;
    const int top = row(where.top), bottom = row(where.bottom), left = column(where.left), right = column(where.right);
    for (int r = top; r <= bottom; ++r) {
      for (int c = left; c <= right; ++c) {
        const std::size_t cell = static_cast<std::size_t>(r * grid + c);
        for (std::size_t n = cell_start[cell]; n < cell_start[cell + 1]; ++n) {
          const std::size_t i = cell_runs[n];
          const Segment& g = segments[i];
          if (!boxes_meet(g.box, where, 0) || g.edge == skip) continue;
          if (std::max(g.first_row, top) != r || std::max(g.first_column, left) != c) continue;
          if (visit(i)) return;
        }
      }
    }
  };
  auto runs_meeting = [&](const Box& where, std::size_t skip, std::vector<std::size_t>& out) {
    out.clear();
    each_run_meeting(where, skip, [&](std::size_t i) {
      out.push_back(i);
      return false;
    });
    std::sort(out.begin(), out.end());
  };
  // Edges marked with a query's stamp, so that each is counted once.
  std::vector<std::uint32_t> edge_seen(edges.size(), 0);
  std::uint32_t edge_stamp = 0;

  // The titles of the frames where they stand before they make way for the labels.
  std::vector<Box> titles;
  for (const LayoutSubgraph& s : subgraphs) {
    if (auto t = title_box(s)) titles.push_back(*t);
  }

  // The writer pushes labels that come within 16 of each other apart (separate_label_places), so
  // a label is kept off the heads where it will be drawn. A label found on a head, or where
  // another edge runs under it, a frame's side crosses it or a title lies on it, moves along its
  // own route, or aside from it as far as the route still runs through the box 8 in from its
  // side, to the nearest place where it meets no head and no node, keeps on its side of the
  // frames, and is not pushed, keeping 16 from every other label; of those, one that as few other
  // edges as can run through. Where no place keeps that far from the other labels, the nearest
  // few that come closer are tried with the push foreseen. Moving one label changes how the
  // others are pushed: a few rounds.
  // First the labels on no head are moved out of the way of what lies on them, then the labels
  // on a head off it.
  // Reused from label to label: the steps along its route, the makers of its places of each kind
  // and the places drawn from them.
  std::vector<double> steps;
  std::vector<Maker> makers;
  std::array<std::vector<Queued>, 2> queued;
  std::vector<Try> in_order;
  // What stands near the label being placed: the nodes, heads and other labels (by their left
  // sides), and the runs of the other edges.
  std::vector<Box> near_nodes, near_heads, near_labels;
  double widest_node = 0, widest_label = 0;
  std::vector<std::size_t> near_runs;
  for (const bool heads_pass : {false, true}) {
    std::vector<bool> stays(places.size(), false);
    std::vector<std::optional<Point>> clear_at(places.size());
    for (int round = 0; round < 3; ++round) {
      std::vector<LabelPlace> drawn = places;
      separate_label_places(drawn);
      bool moved = false;
      for (std::size_t k = 0; k < places.size(); ++k) {
        if (stays[k]) continue;
        const bool on_head = on_a_head(box_at(drawn[k]));
        if (heads_pass != on_head) continue;
        const LayoutEdge& edge = edges[owner[k]];
        // Found once the label is known to need a place (below).
        std::vector<int> home_sides;
        bool through_port = false;
        // What stands where the label may go: every place tried lies within its size and a little
        // more of its route (or of where it is drawn now). Whether it needs to move at all is
        // found from what stands near where it is drawn.
        const Box now_at = box_at(drawn[k]), route_at = route_bounds[owner[k]];
        const double grow = places[k].width + places[k].height + 60;
        const Box area{std::min(now_at.left, route_at.left) - grow, std::min(now_at.top, route_at.top) - grow,
                       std::max(now_at.right, route_at.right) + grow, std::max(now_at.bottom, route_at.bottom) + grow};
        // The runs of the other edges that meet `where`, edge by edge in order.
        auto gather_runs = [&](const Box& where) {
          runs_meeting(where, owner[k], near_runs);
        };
        auto gather = [&](const Box& where) {
          near_nodes.clear();
          near_heads.clear();
          near_labels.clear();
          for (const Box& n : node_boxes) {
            if (boxes_meet(n, where, 0)) near_nodes.push_back(n);
          }
          for (const Box& h : heads) {
            if (boxes_meet(h, where, 0)) near_heads.push_back(h);
          }
          for (std::size_t j = 0; j < drawn.size(); ++j) {
            if (j == k) continue;
            const Box label = box_at(drawn[j]);
            if (boxes_meet(label, where, 16)) near_labels.push_back(label);
          }
          // By their left sides, as the heads are.
          auto by_left = [](const Box& a, const Box& b) { return a.left < b.left; };
          std::sort(near_nodes.begin(), near_nodes.end(), by_left);
          std::sort(near_labels.begin(), near_labels.end(), by_left);
          widest_node = widest_label = 0;
          for (const Box& n : near_nodes) widest_node = std::max(widest_node, n.right - n.left);
          for (const Box& l : near_labels) widest_label = std::max(widest_label, l.right - l.left);
        };
        if (heads_pass) gather(area);
        auto near_a_head = [&](const Box& box) { return any_meets(near_heads, widest_head, box, -0.5); };
        auto fits = [&](const Box& box) {
          if (near_a_head(box) || any_meets(near_nodes, widest_node, box, -0.5)) return false;
          for (std::size_t f = 0; f < subgraphs.size(); ++f) {
            const int now = side_of(box, frames[f]);
            const bool allowed = now == home_sides[f] || home_sides[f] == 2 ||
                                 (home_sides[f] == 1 && now == 0 && !through_port);
            if (!allowed) return false;
          }
          return true;
        };
        auto apart = [&](const Box& box) { return !any_meets(near_labels, widest_label, box, 16); };
        // The other edges with a run through the box, each counted once. Counting stops at `limit`:
        // a place with that much in its way is not taken whatever more.
        auto crossed_by = [&](const Box& box, int limit) {
          int count = 0;
          if (limit <= 0) return count;
          ++edge_stamp;
          each_run_meeting(box, owner[k], [&](std::size_t i) {
            const Segment& r = segments[i];
            if (edge_seen[r.edge] == edge_stamp || std::max(r.a.x, r.b.x) <= box.left ||
                std::min(r.a.x, r.b.x) >= box.right || std::max(r.a.y, r.b.y) <= box.top ||
                std::min(r.a.y, r.b.y) >= box.bottom) {
              return false;
            }
            if (!segment_enters_box(r.a, r.b, box.left, box.top, box.right, box.bottom)) return false;
            edge_seen[r.edge] = edge_stamp;
            return ++count >= limit;
          });
          return count;
        };
        // What a place leaves in the label's way: the other edges that run through it, the frames
        // whose sides cross it, the titles on it.
        // A label is read as belonging to the nearest line: where its route runs under it set
        // aside, another edge's route that passes nearer its middle counts as in its way too.
        auto nearest_on = [](Point a, Point b, Point c) {
          const double lx = b.x - a.x, ly = b.y - a.y, length2 = lx * lx + ly * ly;
          const double t = length2 > 0 ? std::clamp(((c.x - a.x) * lx + (c.y - a.y) * ly) / length2, 0.0, 1.0) : 0;
          return distance(c, {a.x + lx * t, a.y + ly * t});
        };
        auto nearest_of = [&](const std::vector<Point>& route, Point c) {
          double best = kInf;
          for (std::size_t q = 0; q + 1 < route.size(); ++q) best = std::min(best, nearest_on(route[q], route[q + 1], c));
          return best;
        };
        // The runs it is weighed against are found for each place: those that meet its box, then,
        // where its own route runs under it, those that come as near its middle as that route.
        auto in_the_way = [&](const Box& box, int limit) {
          // What comes to `limit` or more is not taken, however much more it is: counting stops there.
          int count = 0;
          for (const Box& f : frames) count += side_of(box, f) == 2 ? 1 : 0;
          for (const Box& t : titles) count += overlap(box, t) ? 1 : 0;
          if (count >= limit) return count;
          count += crossed_by(box, limit - count);
          if (count >= limit) return count;
          const Point middle{(box.left + box.right) / 2, (box.top + box.bottom) / 2};
          const double own = nearest_of(edge.points, middle);
          bool under = false;
          for (std::size_t q = 0; q + 1 < edge.points.size() && !under; ++q) {
            under = segment_enters_box(edge.points[q], edge.points[q + 1], box.left, box.top, box.right, box.bottom);
          }
          if (under) {
            gather_runs({std::min(box.left, middle.x - own - 1), std::min(box.top, middle.y - own - 1),
                         std::max(box.right, middle.x + own + 1), std::max(box.bottom, middle.y + own + 1)});
            std::size_t last = edges.size();
            for (const std::size_t i : near_runs) {
              const Segment& r = segments[i];
              if (count >= limit) break;
              if (r.edge == last) continue;
              // A run whose bounds lie further off than the label's own route passes is no nearer.
              const double off_x = std::max({std::min(r.a.x, r.b.x) - middle.x, middle.x - std::max(r.a.x, r.b.x), 0.0});
              const double off_y = std::max({std::min(r.a.y, r.b.y) - middle.y, middle.y - std::max(r.a.y, r.b.y), 0.0});
              if (std::max(off_x, off_y) > own + 1 || std::min(kInf, nearest_on(r.a, r.b, middle)) >= own) continue;
              ++count;
              last = r.edge;
            }
          }
          return count;
        };
        int here = 0;
        if (!heads_pass) {
          // A label found clear where it is drawn is clear while it is drawn there: what it is
          // weighed against (the routes, frames and titles) stays as it is.
          if (clear_at[k] && clear_at[k]->x == drawn[k].x && clear_at[k]->y == drawn[k].y) continue;
          here = in_the_way({now_at.left + 1, now_at.top + 1, now_at.right - 1, now_at.bottom - 1},
                            std::numeric_limits<int>::max());
          if (here == 0) {
            clear_at[k] = Point{drawn[k].x, drawn[k].y};
            continue;
          }
          gather(area);
        }
        home_sides = sides(box_at(places[k]));
        // The label of an edge between a subgraph and what it holds stays in the frame grown to
        // hold it; another may leave a frame its route leaves, but enters none it was out of.
        through_port = nested_in(edge.from, edge.to) || nested_in(edge.to, edge.from);
        // The places every 4 units along the route and aside from it, nearest first (a step aside
        // counting as one along), from where the route passes nearest the label.
        const Measured route(edge.points);
        const double home = route.nearest_to({places[k].x, places[k].y});
        // The steps along the route, every 4 units from where the first falls.
        steps.clear();
        for (double s = std::fmod(home, 4.0); s <= route.length(); s += 4) steps.push_back(s);
        // Moved for another reason than a head, a label stays within a few hundred units of its
        // place along the route, where it is still read as that stretch's label.
        const double along = heads_pass ? kInf : 400;
        // The places of a step, over the route and beside it, cost more the further they stand
        // aside: each kind of a step is a maker of its places in the order made, and the makers of
        // each kind stand in a heap by the place each makes next. A place is made when drawn.
        makers.clear();
        queued[0].clear();
        queued[1].clear();
        auto add_maker = [&](int kind, const Maker& m) {
          queued[kind].push_back({m.next.cost, m.next.made, static_cast<std::uint32_t>(makers.size())});
          makers.push_back(m);
          std::push_heap(queued[kind].begin(), queued[kind].end(), later_queued);
        };
        // How many places a step has over the route: the room aside is one of two, by the way the
        // route runs, so each count is made once.
        std::array<std::optional<std::uint64_t>, 2> over_counts;
        auto over_route = [&](bool upright, double room) {
          std::optional<std::uint64_t>& count = over_counts[upright ? 1 : 0];
          if (!count) {
            count = 0;
            for (double aside = 0; aside <= room; aside += 4) *count += aside == 0 ? 1 : 2;
          }
          return *count;
        };
        auto make_tries = [&](std::size_t step) {
          const double s = steps[step];
          if (std::fabs(s - home) > along) return;
          const Point on = route.at(s);
          const Point ahead = route.at(std::min(route.length(), s + 1)), behind = route.at(std::max(0.0, s - 1));
          const double dx = ahead.x - behind.x, dy = ahead.y - behind.y;
          if (dx == 0 && dy == 0) return;
          const bool upright = std::fabs(dy) >= std::fabs(dx);
          const double room = (upright ? places[k].width : places[k].height) / 2 - 8;
          std::uint64_t made = static_cast<std::uint64_t>(step) << 32;
          // Over the route: 0, then 4 and -4, 8 and -8... as far as `room`.
          if (0 <= room) {
            Maker m{{}, on, 0, room, std::fabs(s - home), upright, false, false};
            m.place(made);
            add_maker(0, m);
          }
          // Out of the way of other lines, where no place over its route is, a label stands
          // beside the route, clear of it by 4 or beyond a line that runs along it.
          if (!heads_pass) {
            made += over_route(upright, room);
            Maker m{{}, on, room + 12, room + 44, 1e6 + std::fabs(s - home), upright, false, true};
            if (m.value <= m.last) {
              m.place(made);
              add_maker(1, m);
            }
          }
        };
        // The tries are taken nearest first (in the order made where two are as near), and often
        // only the first few are: they are made outwards from the label's step as they are needed
        // and drawn from a heap of each kind. A step further than `made_within` from the label's is not
        // made yet, and every try there costs more than `made_within`.
        const std::size_t first_after = static_cast<std::size_t>(
            std::lower_bound(steps.begin(), steps.end(), home) - steps.begin());
        std::size_t low = first_after, high = first_after;  // the steps made: [low, high)
        double made_within = -1;
        auto reach_further = [&] {
          made_within = made_within < 0 ? 16 : made_within * 2;
          while (low > 0 && home - steps[low - 1] <= made_within) make_tries(--low);
          while (high < steps.size() && steps[high] - home <= made_within) make_tries(high++);
          // Steps beyond the distance a label may move are never made: as if made already.
          if (low > 0 && home - steps[low - 1] > along) low = 0;
          if (high < steps.size() && steps[high] - home > along) high = steps.size();
        };
        reach_further();
        in_order.clear();
        // Once enough places over the route are weighed, those left of it are passed over.
        bool over_route_done = false;
        // The n-th try, nearest first; nothing past the last.
        auto nth_try = [&](std::size_t n) -> const Try* {
          while (in_order.size() <= n) {
            std::vector<Queued>* from = nullptr;
            if (!over_route_done && !queued[0].empty()) from = &queued[0];
            if (!queued[1].empty() && (!from || later_queued(from->front(), queued[1].front()))) from = &queued[1];
            const bool all_made = low == 0 && high == steps.size();
            if (!all_made) {
              // Taken only when no try yet to be made could come first: one over the route costs
              // more than `made_within`, one beside it more than 1e6 + `made_within`.
              const double first_unmade = over_route_done ? 1e6 + made_within : made_within;
              if (!from || from->front().cost > first_unmade) {
                reach_further();
                continue;
              }
            }
            if (!from) break;
            const std::uint32_t first = from->front().maker;
            Maker& m = makers[first];
            in_order.push_back(m.next);
            if (m.advance()) {
              sift_down(*from, {m.next.cost, m.next.made, first});
            } else {
              std::pop_heap(from->begin(), from->end(), later_queued);
              from->pop_back();
            }
          }
          return n < in_order.size() ? &in_order[n] : nullptr;
        };
        auto leaves_heads_clear = [&](Point c) {
          std::vector<LabelPlace> pushed = places;
          pushed[k].x = c.x;
          pushed[k].y = c.y;
          separate_label_places(pushed);
          for (std::size_t j = 0; j < pushed.size(); ++j) {
            if (j == k || (pushed[j].x == drawn[j].x && pushed[j].y == drawn[j].y)) continue;
            if (on_a_head(box_at(pushed[j])) && !on_a_head(box_at(drawn[j]))) return false;
          }
          return true;
        };
        auto box_for = [&](Point c) { return box_at({c.x, c.y, places[k].width, places[k].height}); };
        std::optional<Point> best;
        int best_crossed = 0;
        // Off a head a label takes the nearest place that serves; moved for another reason it
        // weighs the nearest few over its route and the nearest few beside it.
        constexpr int kWeighed = 48;
        std::array<int, 2> weighed{0, 0};
        // A label across a frame's side is weighed first at the nearest places along its route
        // where it lies wholly on one side of that frame: further along than the nearest places
        // over its route, weighed below, reach when its route runs across the side.
        if (!heads_pass) {
          auto weigh = [&](Point c) {
            const Box box = box_for(c);
            if (!fits(box) || !apart(box)) return;
            const int crossed = in_the_way(box, best ? best_crossed : here);
            if ((best && crossed >= best_crossed) || crossed >= here) return;
            if (near_a_head({box.left - 4, box.top - 4, box.right + 4, box.bottom + 4}) || !leaves_heads_clear(c)) return;
            best = c;
            best_crossed = crossed;
          };
          for (const Box& frame : frames) {
            if (side_of(now_at, frame) != 2) continue;
            for (const double towards : {1.0, -1.0}) {
              for (double at = home + 4 * towards; std::fabs(at - home) <= along && at >= 0 && at <= route.length();
                   at += 4 * towards) {
                const Point c = route.at(at);
                if (side_of(box_for(c), frame) == 2) continue;
                weigh(c);
                break;
              }
            }
          }
        }
        for (std::size_t n = 0; const Try* next = nth_try(n); ++n) {
          // With as many weighed both ways as are, no later place is weighed.
          if (!heads_pass && weighed[0] >= kWeighed && weighed[1] >= kWeighed) break;
          const Try& t = *next;
          const bool beside = t.cost >= 1e6;
          if (!heads_pass && weighed[beside] >= kWeighed) {
            over_route_done = over_route_done || !beside;
            continue;
          }
          const Box box = box_for(t.centre);
          if (!fits(box) || !apart(box)) continue;
          if (!heads_pass) ++weighed[beside];
          const int limit = best ? best_crossed : heads_pass ? std::numeric_limits<int>::max() : here;
          const int crossed = in_the_way(box, limit);
          if (best && crossed >= best_crossed) continue;
          // A label on no head moves only to a place with less in its way.
          if (!heads_pass && crossed >= here) continue;
          // Moved for another reason, a label keeps a little further off the heads.
          if (!heads_pass && (near_a_head({box.left - 4, box.top - 4, box.right + 4, box.bottom + 4}) ||
                              !leaves_heads_clear(t.centre))) {
            continue;
          }
          if (!best || crossed < best_crossed) {
            best = t.centre;
            best_crossed = crossed;
          }
          if (best_crossed == 0) break;
        }
        if (!best && !on_head) {
          stays[k] = true;
          continue;
        }
        if (!best) {
          // With the push foreseen: the label where it is drawn then fits, and no other label is
          // pushed onto a head.
          constexpr int kForeseen = 8;
          int foreseen = 0;
          for (std::size_t n = 0; const Try* next = nth_try(n); ++n) {
            const Try& t = *next;
            if (foreseen == kForeseen) break;
            if (!fits(box_for(t.centre))) continue;
            ++foreseen;
            std::vector<LabelPlace> pushed = places;
            pushed[k].x = t.centre.x;
            pushed[k].y = t.centre.y;
            separate_label_places(pushed);
            bool clear = fits(box_at(pushed[k]));
            for (std::size_t j = 0; j < pushed.size() && clear; ++j) {
              clear = j == k || !on_a_head(box_at(pushed[j])) || on_a_head(box_at(drawn[j]));
            }
            if (clear) {
              best = t.centre;
              break;
            }
          }
        }
        if (!best) {
          stays[k] = true;
          continue;
        }
        edges[owner[k]].label_position = *best;
        places[k].x = best->x;
        places[k].y = best->y;
        drawn[k] = places[k];
        moved = true;
      }
      if (!moved) break;
    }
  }
}

}  // namespace orvex::diagram
