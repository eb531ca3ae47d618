#include "diagram/ports.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_map>

namespace orvex::diagram {
namespace {

enum class Side { Top, Bottom, Left, Right };

bool runs_along_x(Side side) { return side == Side::Top || side == Side::Bottom; }

double along(Point p, Side side) { return runs_along_x(side) ? p.x : p.y; }

double& along_of(Point& p, Side side) { return runs_along_x(side) ? p.x : p.y; }

Point outward(Side side) {
  switch (side) {
    case Side::Top: return {0, -1};
    case Side::Bottom: return {0, 1};
    case Side::Left: return {-1, 0};
    case Side::Right: break;
  }
  return {1, 0};
}

// How far p lies out from the line of the side (negative inside the node's box).
double depth(const PortNode& n, Side side, Point p) {
  switch (side) {
    case Side::Top: return n.centre.y - n.height / 2 - p.y;
    case Side::Bottom: return p.y - (n.centre.y + n.height / 2);
    case Side::Left: return n.centre.x - n.width / 2 - p.x;
    case Side::Right: break;
  }
  return p.x - (n.centre.x + n.width / 2);
}

// The side a point on the outline lies on: the one its offset from the centre reaches most; a
// corner belongs to the sides that face the next and the previous rank.
Side side_of(const PortNode& n, Point p, bool vertical) {
  const double rx = n.width > 0 ? std::fabs(p.x - n.centre.x) / (n.width / 2) : 0;
  const double ry = n.height > 0 ? std::fabs(p.y - n.centre.y) / (n.height / 2) : 0;
  constexpr double kCorner = 0.02;
  const bool top_or_bottom = vertical ? ry + kCorner >= rx : ry > rx + kCorner;
  if (top_or_bottom) return p.y < n.centre.y ? Side::Top : Side::Bottom;
  return p.x < n.centre.x ? Side::Left : Side::Right;
}

double half_along(const PortNode& n, Side side) { return runs_along_x(side) ? n.width / 2 : n.height / 2; }

// The point of the outline on the given side at the given place along it.
Point outline_at(const PortNode& n, Side side, double u) {
  const double half = half_along(n, side);
  const double across = runs_along_x(side) ? n.height / 2 : n.width / 2;
  const double t = half > 0 ? std::min(1.0, std::fabs(u - along(n.centre, side)) / half) : 0;
  double reach = across;
  if (n.outline == PortOutline::Diamond) reach = across * (1 - t);
  if (n.outline == PortOutline::Ellipse) reach = across * std::sqrt(1 - t * t);
  const Point out = outward(side);
  Point p = n.centre;
  along_of(p, side) = u;
  p.x += out.x * reach;
  p.y += out.y * reach;
  return p;
}

// The places along a side that ends may use.
std::pair<double, double> usable(const PortNode& n, Side side) {
  const double half = half_along(n, side);
  const double room = n.outline == PortOutline::Box ? half - n.corner - 2 : half * 0.45;
  const double c = along(n.centre, side);
  const double r = std::max(0.0, room);
  return {c - r, c + r};
}

// Where along the side the route (end first) runs when it is `reach` out from the side: which
// way it leaves, to order the ends on one side so that their routes do not cross.
double leaving_place(const std::vector<Point>& route, bool end_first, const PortNode& n,
                     Side side, double reach) {
  const std::size_t count = route.size();
  auto at = [&](std::size_t i) { return end_first ? route[i] : route[count - 1 - i]; };
  Point before = at(0);
  double before_depth = depth(n, side, before);
  for (std::size_t i = 1; i < count; ++i) {
    const Point p = at(i);
    const double d = depth(n, side, p);
    if (d >= reach) {
      const double t = d > before_depth ? (reach - before_depth) / (d - before_depth) : 1;
      return along(before, side) + (along(p, side) - along(before, side)) * std::clamp(t, 0.0, 1.0);
    }
    before = p;
    before_depth = d;
  }
  return along(before, side);
}

struct End {
  std::size_t route;
  bool at_start;
  Side side;
  double key;  // where the route runs out at the reach
  double far;  // where along the side its other end lies
};

// The boxes of the nodes on a grid of square cells, to find the boxes near a segment quickly.
class BoxGrid {
 public:
  explicit BoxGrid(const std::vector<PortNode>& nodes) : nodes_(nodes) {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      const PortNode& n = nodes[i];
      for_cells(n.centre.x - n.width / 2, n.centre.y - n.height / 2, n.centre.x + n.width / 2,
                n.centre.y + n.height / 2, [&](std::int64_t key) { cells_[key].push_back(i); });
    }
  }

  // Whether the segment a-b enters the box (shrunk by a unit) of a node other than the two given.
  bool crosses(Point a, Point b, int skip1, int skip2) const {
    bool hit = false;
    for_cells(std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x), std::max(a.y, b.y),
              [&](std::int64_t key) {
                auto it = cells_.find(key);
                if (hit || it == cells_.end()) return;
                for (std::size_t i : it->second) {
                  if (static_cast<int>(i) == skip1 || static_cast<int>(i) == skip2) continue;
                  if (enters(nodes_[i], a, b)) {
                    hit = true;
                    return;
                  }
                }
              });
    return hit;
  }

 private:
  static constexpr double kCell = 64;

  template <typename F>
  static void for_cells(double x0, double y0, double x1, double y1, F&& f) {
    const auto cx0 = static_cast<std::int64_t>(std::floor(x0 / kCell));
    const auto cy0 = static_cast<std::int64_t>(std::floor(y0 / kCell));
    const auto cx1 = static_cast<std::int64_t>(std::floor(x1 / kCell));
    const auto cy1 = static_cast<std::int64_t>(std::floor(y1 / kCell));
    for (std::int64_t cx = cx0; cx <= cx1; ++cx) {
      for (std::int64_t cy = cy0; cy <= cy1; ++cy) f(cx * 4194304 + cy);
    }
  }

  static bool enters(const PortNode& n, Point a, Point c) {
    const double x0 = n.centre.x - n.width / 2 + 1, x1 = n.centre.x + n.width / 2 - 1;
    const double y0 = n.centre.y - n.height / 2 + 1, y1 = n.centre.y + n.height / 2 - 1;
    return x0 < x1 && y0 < y1 && segment_enters_box(a, c, x0, y0, x1, y1);
  }

  const std::vector<PortNode>& nodes_;
  std::unordered_map<std::int64_t, std::vector<std::size_t>> cells_;
};

// Moves the end of a route (end first: points[0] is the end) to the place u along its side, with
// the run of the route in the end's column near the side, and squares it with a straight stub.
// Returns how many points from the end on were moved or added.
std::size_t move_end(std::vector<Point>& points, const PortNode& n, Side side, double u, double stub,
                     double reach) {
  const std::size_t last = points.size() - 1;
  const double u0 = along(points[0], side);
  const double limit = std::min(reach, depth(n, side, points[last]) / 2);
  std::size_t k = 1;
  for (; k < last; ++k) {
    const double d = depth(n, side, points[k]);
    if (std::fabs(along(points[k], side) - u0) > 0.01 || d > limit || d < -0.01) break;
    along_of(points[k], side) = u;
  }
  points[0] = outline_at(n, side, u);
  if (stub <= 0) return k;
  const Point out = outward(side);
  auto out_from_end = [&](Point p) { return (p.x - points[0].x) * out.x + (p.y - points[0].y) * out.y; };
  const double straight = k > 1 ? out_from_end(points[k - 1]) : 0;
  if (straight + 1e-9 >= stub) return k;
  // A route that goes on straight out of the side needs no stub.
  if (std::fabs(along(points[k], side) - u) < 0.01 && out_from_end(points[k]) > 0) return k;
  // The run is shorter than the stub: the stub takes its place, up to a little before the next
  // point of the route (halfway, when that is closer).
  const double room = out_from_end(points[k]);
  const double length = std::min(stub, std::max(room / 2, room - 2));
  points.erase(points.begin() + 1, points.begin() + static_cast<std::ptrdiff_t>(k));
  if (length <= 0.5) return 1;
  points.insert(points.begin() + 1, Point{points[0].x + out.x * length, points[0].y + out.y * length});
  return 2;
}

}  // namespace

void spread_ports(const std::vector<PortNode>& nodes, std::vector<PortRoute>& routes,
                  const PortSettings& settings) {
  // The ends, grouped by node and side.
  std::vector<std::vector<End>> groups(nodes.size() * 4);
  for (std::size_t r = 0; r < routes.size(); ++r) {
    const PortRoute& route = routes[r];
    if (!route.points || route.points->size() < 2) continue;
    if (route.source >= 0 && route.source == route.target) continue;
    const std::vector<Point>& points = *route.points;
    for (const bool at_start : {true, false}) {
      const int node = at_start ? route.source : route.target;
      if (node < 0 || static_cast<std::size_t>(node) >= nodes.size()) continue;
      const PortNode& n = nodes[static_cast<std::size_t>(node)];
      const Point end = at_start ? points.front() : points.back();
      const Point other = at_start ? points.back() : points.front();
      const Side side = side_of(n, end, settings.vertical);
      groups[static_cast<std::size_t>(node) * 4 + static_cast<std::size_t>(side)].push_back(
          End{r, at_start, side, leaving_place(points, at_start, n, side, settings.reach), along(other, side)});
    }
  }
  const BoxGrid grid(nodes);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    std::vector<End>& ends = groups[g];
    if (ends.empty()) continue;
    const PortNode& n = nodes[g / 4];
    const Side side = ends.front().side;
    std::stable_sort(ends.begin(), ends.end(), [](const End& a, const End& b) {
      if (a.key != b.key) return a.key < b.key;
      if (a.far != b.far) return a.far < b.far;
      return a.route < b.route;
    });
    const auto [lo, hi] = usable(n, side);
    const double count = static_cast<double>(ends.size());
    const double span = std::min(settings.spacing * (count - 1), hi - lo);
    const double first = along(n.centre, side) - span / 2;
    for (std::size_t i = 0; i < ends.size(); ++i) {
      const End& end = ends[i];
      PortRoute& route = routes[end.route];
      std::vector<Point>& points = *route.points;
      double u = first + (count > 1 ? span * static_cast<double>(i) / (count - 1) : 0);
      if (ends.size() == 1) {
        u = std::clamp(along(end.at_start ? points.front() : points.back(), side), lo, hi);
      }
      const double stub = end.at_start ? route.start_stub : route.end_stub;
      // A move whose new stretch, up to the first point it kept, would cross another box is
      // tried again without spreading, and left out when even that crosses one.
      if (!end.at_start) std::reverse(points.begin(), points.end());
      const std::vector<Point> before = points;
      const double kept_along = std::clamp(along(points.front(), side), lo, hi);
      for (const double place : {u, kept_along}) {
        const std::size_t moved = move_end(points, n, side, place, stub, settings.reach);
        bool crosses = false;
        for (std::size_t k = 0; k < moved && k + 1 < points.size() && !crosses; ++k) {
          crosses = grid.crosses(points[k], points[k + 1], route.source, route.target);
        }
        if (!crosses) break;
        points = before;
      }
      if (!end.at_start) std::reverse(points.begin(), points.end());
    }
  }
}

void drop_repeated_points(std::vector<Point>& points, double tolerance) {
  if (points.size() < 3) return;
  std::size_t kept = 1;
  for (std::size_t i = 1; i < points.size(); ++i) {
    const bool last = i + 1 == points.size();
    if (distance(points[kept - 1], points[i]) < tolerance) {
      // The last point stays; the one kept before it gives way, unless it is the first.
      if (last && kept > 1) points[kept - 1] = points[i];
      if (last && kept == 1) points[kept++] = points[i];
      continue;
    }
    points[kept++] = points[i];
  }
  points.resize(kept);
}

}  // namespace orvex::diagram
