#include "diagram/ports.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "diagram/clear_way.h"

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

// Where along the side the route (end first) goes once it leaves the end's column: which way it
// leaves, to order the ends on one side so that their routes do not cross.
double leaving_place(const std::vector<Point>& route, bool end_first, Side side) {
  const std::size_t count = route.size();
  auto at = [&](std::size_t i) { return end_first ? route[i] : route[count - 1 - i]; };
  const double column = along(at(0), side);
  for (std::size_t i = 1; i < count; ++i) {
    if (std::fabs(along(at(i), side) - column) > 0.01) return along(at(i), side);
  }
  return along(at(count - 1), side);
}

struct End {
  std::size_t route;
  bool at_start;
  Side side;
  double key;  // where the route runs out at the reach
  double far;  // where along the side its other end lies
};

// Whether the segment p-q enters the box from (x0, y0) to (x1, y1), none for a box of no size:
// most segments asked about lie wholly to one side of the box, which is told here without a call.
bool enters_box(Point p, Point q, double x0, double y0, double x1, double y1) {
  if (!(x0 < x1 && y0 < y1)) return false;
  if (std::max(p.x, q.x) < x0 || std::min(p.x, q.x) > x1 || std::max(p.y, q.y) < y0 || std::min(p.y, q.y) > y1) {
    return false;
  }
  return segment_enters_box(p, q, x0, y0, x1, y1);
}

// The boxes of the nodes on a grid of square cells, to find the boxes near a segment quickly.
// The grid covers the boxes' bounds and has at most kMaxCellsPerSide cells along each side (its
// cells grow past kCell for a larger drawing), so that neither its size nor a segment's walk over
// it depends on how large the boxes or the distances between them are.
class BoxGrid {
 public:
  explicit BoxGrid(const std::vector<PortNode>& nodes) : nodes_(nodes) {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool any = false;
    for (const PortNode& n : nodes) {
      const double left = n.centre.x - n.width / 2, right = n.centre.x + n.width / 2;
      const double top = n.centre.y - n.height / 2, bottom = n.centre.y + n.height / 2;
      if (!std::isfinite(left) || !std::isfinite(right) || !std::isfinite(top) || !std::isfinite(bottom)) continue;
      x0 = any ? std::min(x0, left) : left;
      y0 = any ? std::min(y0, top) : top;
      x1 = any ? std::max(x1, right) : right;
      y1 = any ? std::max(y1, bottom) : bottom;
      any = true;
    }
    origin_ = {x0, y0};
    cell_ = std::max({kCell, (x1 - x0) / kMaxCellsPerSide, (y1 - y0) / kMaxCellsPerSide});
    per_cell_ = 1 / cell_;
    columns_ = index(x1 - x0) + 1;
    rows_ = index(y1 - y0) + 1;
    // Counted first, then filled: each cell's nodes are held_[start_[cell]] to held_[start_[cell + 1]].
    start_.assign(columns_ * rows_ + 1, 0);
    auto each_box = [&](auto&& visit) {
      for (std::size_t i = 0; i < nodes.size(); ++i) {
        const PortNode& n = nodes[i];
        for_cells(n.centre.x - n.width / 2, n.centre.y - n.height / 2, n.centre.x + n.width / 2,
                  n.centre.y + n.height / 2, [&](std::size_t cell) { visit(cell, i); });
      }
    };
    each_box([&](std::size_t cell, std::size_t) { ++start_[cell + 1]; });
    for (std::size_t c = 1; c < start_.size(); ++c) start_[c] += start_[c - 1];
    held_.resize(start_.back());
    std::vector<std::uint32_t> filled(start_.begin(), start_.end() - 1);
    each_box([&](std::size_t cell, std::size_t i) { held_[filled[cell]++] = static_cast<std::uint32_t>(i); });
  }

  // Whether the segment a-b enters the box (shrunk by a unit) of a node other than the two given.
  bool crosses(Point a, Point b, int skip1, int skip2) const {
    bool hit = false;
    for_cells(std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x), std::max(a.y, b.y),
              [&](std::size_t cell) {
                if (hit) return;
                for (std::uint32_t r = start_[cell]; r < start_[cell + 1]; ++r) {
                  const std::size_t i = held_[r];
                  if (static_cast<int>(i) == skip1 || static_cast<int>(i) == skip2) continue;
                  if (enters(nodes_[i], a, b)) {
                    hit = true;
                    return;
                  }
                }
              });
    return hit;
  }

  // The first node, by its place in the list, other than the two given whose box (shrunk by a
  // unit) the segment a-b enters; -1 for none.
  int first_crossed(Point a, Point b, int skip1, int skip2) const {
    int first = -1;
    for_cells(std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x), std::max(a.y, b.y),
              [&](std::size_t cell) {
                for (std::uint32_t r = start_[cell]; r < start_[cell + 1]; ++r) {
                  const std::size_t i = held_[r];
                  const int at = static_cast<int>(i);
                  if (at == skip1 || at == skip2 || (first >= 0 && at >= first)) continue;
                  if (enters(nodes_[i], a, b)) first = at;
                }
              });
    return first;
  }

 private:
  static constexpr double kCell = 64;
  static constexpr double kMaxCellsPerSide = 256;

  // The cell, along one side, of an offset from the grid's origin, held to the grid (a
  // non-finite offset counts as the first cell).
  std::size_t index(double offset) const {
    const double cell = offset * per_cell_;
    if (!(cell >= 1)) return 0;
    return static_cast<std::size_t>(std::min(cell, kMaxCellsPerSide));
  }

  // Calls f with the place of every cell the rectangle overlaps, held to the grid: no
  // box lies outside it.
  template <typename F>
  void for_cells(double x0, double y0, double x1, double y1, F&& f) const {
    const std::size_t cx0 = std::min(index(x0 - origin_.x), columns_ - 1);
    const std::size_t cx1 = std::min(index(x1 - origin_.x), columns_ - 1);
    const std::size_t cy0 = std::min(index(y0 - origin_.y), rows_ - 1);
    const std::size_t cy1 = std::min(index(y1 - origin_.y), rows_ - 1);
    for (std::size_t cx = cx0; cx <= cx1; ++cx) {
      for (std::size_t cy = cy0; cy <= cy1; ++cy) f(cx * rows_ + cy);
    }
  }

  static bool enters(const PortNode& n, Point a, Point c) {
    const double x0 = n.centre.x - n.width / 2 + 1, x1 = n.centre.x + n.width / 2 - 1;
    const double y0 = n.centre.y - n.height / 2 + 1, y1 = n.centre.y + n.height / 2 - 1;
    return enters_box(a, c, x0, y0, x1, y1);
  }

  const std::vector<PortNode>& nodes_;
  Point origin_;
  double cell_ = kCell;
  double per_cell_ = 1 / kCell;
  std::size_t columns_ = 1;
  std::size_t rows_ = 1;
  std::vector<std::uint32_t> start_;  // by cell, column by column, and one past the last
  std::vector<std::uint32_t> held_;
};

// How far out from the side the run of a route (end first) in its end's column moves with the end:
// up to `reach`, short of the other end's depth, and always the first few units.
double column_limit(const PortNode& n, Side side, const std::vector<Point>& points, double reach) {
  constexpr double kAlwaysMoved = 8;
  return std::max(std::min(reach, depth(n, side, points.back()) * 0.75), kAlwaysMoved);
}

// Moves the run of a route (end first) in its end's column, up to `column_limit`, to the place u
// along the side. Returns the index of the first point it left where it was.
std::size_t move_column(std::vector<Point>& points, const PortNode& n, Side side, double u, double reach) {
  const std::size_t last = points.size() - 1;
  const double u0 = along(points[0], side);
  const double limit = column_limit(n, side, points, reach);
  std::size_t k = 1;
  for (; k < last; ++k) {
    const double d = depth(n, side, points[k]);
    if (std::fabs(along(points[k], side) - u0) > 0.01 || d > limit || d < -0.01) break;
    along_of(points[k], side) = u;
  }
  return k;
}

// Moves the end of a route (end first: points[0] is the end) to the place u along its side, with
// the run of the route in the end's column near the side, and squares it with a straight stub.
// Returns how many points from the end on were moved or added.
std::size_t move_end(std::vector<Point>& points, const PortNode& n, Side side, double u, double stub,
                     double reach) {
  const std::size_t k = move_column(points, n, side, u, reach);
  points[0] = outline_at(n, side, u);
  if (stub <= 0) return k;
  const Point out = outward(side);
  auto out_from_end = [&](Point p) { return (p.x - points[0].x) * out.x + (p.y - points[0].y) * out.y; };
  const double straight = k > 1 ? out_from_end(points[k - 1]) : 0;
  if (straight + 1e-9 >= stub) return k;
  // A run across at the column's end may go deeper, up to a little before the end of the next
  // straight run down (three points long in a lane's route): the points between give way.
  std::size_t across_end = k;
  if (k > 1 && std::fabs(along(points[k], side) - u) > 0.01 &&
      std::fabs(out_from_end(points[k]) - out_from_end(points[k - 1])) < 0.01) {
    const double t = out_from_end(points[k - 1]);
    while (across_end + 1 < points.size() && std::fabs(out_from_end(points[across_end + 1]) - t) < 0.01) ++across_end;
    std::size_t next = across_end + 1;
    const double column = along(points[across_end], side);
    while (next < points.size() && next <= across_end + 3 && std::fabs(along(points[next], side) - column) < 0.01) ++next;
    if (next > across_end + 1) {
      const double deepest = out_from_end(points[next - 1]) - 2;
      const double lowered = std::min(stub, deepest);
      if (lowered > t) {
        for (std::size_t i = k - 1; i <= across_end; ++i) {
          points[i].x += out.x * (lowered - t);
          points[i].y += out.y * (lowered - t);
        }
        std::size_t keep = across_end + 1;
        while (keep < next - 1 && out_from_end(points[keep]) <= lowered + 0.01) ++keep;
        points.erase(points.begin() + static_cast<std::ptrdiff_t>(across_end + 1),
                     points.begin() + static_cast<std::ptrdiff_t>(keep));
        return std::min(points.size(), across_end + 2);
      }
    }
  }
  // A route that goes on straight out of the side needs no stub.
  if (std::fabs(along(points[k], side) - u) < 0.01 && out_from_end(points[k]) > 0) return k;
  // The run is shorter than the stub: the stub takes its place, up to a little before the next
  // point of the route (halfway, when that is closer).
  const double room = out_from_end(points[k]);
  double length = std::min(stub, std::max(room / 2, room - 2));
  // A route that runs along the side itself gets its whole stub: the side is met square, and the
  // route turns back to its course beyond.
  if (k == 1 && length < stub / 2) length = stub;
  // A stub no longer than the run it would replace leaves the run as it is.
  if (k > 1 && length <= straight) return k;
  points.erase(points.begin() + 1, points.begin() + static_cast<std::ptrdiff_t>(k));
  if (length <= 0.5) return 1;
  points.insert(points.begin() + 1, Point{points[0].x + out.x * length, points[0].y + out.y * length});
  return 2;
}

// Moves the end of a route (end first) on a round outline to the point where the ray from the
// centre at `angle` from the side's outward normal (towards growing places along the side) leaves
// it, with a stub of `stub` along that ray; the run of the route in the end's column moves to
// the stub's place, and what of it lies nearer the node than the stub gives way. Returns how many
// points from the end on were moved or added.
std::size_t move_round_end(std::vector<Point>& points, const PortNode& n, Side side, double angle, double stub,
                           double reach) {
  const Point out = outward(side);
  const Point tangent = runs_along_x(side) ? Point{1, 0} : Point{0, 1};
  const Point dir{out.x * std::cos(angle) + tangent.x * std::sin(angle),
                  out.y * std::cos(angle) + tangent.y * std::sin(angle)};
  const double rx = n.width / 2, ry = n.height / 2;
  const double radius = rx > 0 && ry > 0 ? 1 / std::sqrt(dir.x * dir.x / (rx * rx) + dir.y * dir.y / (ry * ry)) : 0;
  const Point end{n.centre.x + dir.x * radius, n.centre.y + dir.y * radius};
  const Point tip{end.x + dir.x * stub, end.y + dir.y * stub};
  const std::size_t k = move_column(points, n, side, along(tip, side), reach);
  std::size_t kept = 1;  // the first moved point that lies beyond the stub
  while (kept < k && depth(n, side, points[kept]) <= depth(n, side, tip) + 2) ++kept;
  points.erase(points.begin() + 1, points.begin() + static_cast<std::ptrdiff_t>(kept));
  points[0] = end;
  points.insert(points.begin() + 1, tip);
  return k - kept + 2;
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
          End{r, at_start, side, leaving_place(points, at_start, side), along(other, side)});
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
    // On a round node too small to hold the ends side by side a marker's width apart, they meet
    // it from directions fanned out around the side's normal instead, so that markers there do
    // not overlap.
    constexpr double kMarkerRoom = 11;
    constexpr double kWidestFan = 2.4;  // radians, from the first end's direction to the last's
    const bool fanned = n.outline == PortOutline::Ellipse && count > 1 && span / (count - 1) < kMarkerRoom;
    const double fan_step = fanned ? std::min(kMarkerRoom / (std::min(n.width, n.height) / 2 + 8), kWidestFan / (count - 1)) : 0;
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
        const std::size_t moved =
            fanned && place == u
                ? move_round_end(points, n, side, (static_cast<double>(i) - (count - 1) / 2) * fan_step,
                                 std::max(stub, settings.round_stub), settings.reach)
                : move_end(points, n, side, place, stub, settings.reach);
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

namespace {

// The point where a route leaves or reaches the node square to one of its sides: a left or right
// side (`level`: the route runs level from it) or its top or bottom, on the side towards
// `toward`, at the place nearest `at` within the middle half of the side (a round or pointed
// outline only at its middle).
Point square_end(const PortNode& n, bool level, Point toward, Point at) {
  const Side side = level ? (toward.x < n.centre.x ? Side::Left : Side::Right)
                          : (toward.y < n.centre.y ? Side::Top : Side::Bottom);
  const double c = along(n.centre, side);
  const double half = n.outline == PortOutline::Box ? std::min(half_along(n, side) / 2, std::max(0.0, half_along(n, side) - n.corner - 2)) : 0;
  return outline_at(n, side, std::clamp(along(at, side), c - half, c + half));
}

// Whether p lies beyond the node's box along x (`level`) or along y, by more than a unit.
bool beyond(const PortNode& n, bool level, Point p) {
  return level ? std::fabs(p.x - n.centre.x) > n.width / 2 + 1 : std::fabs(p.y - n.centre.y) > n.height / 2 + 1;
}

double length_of(const std::vector<Point>& points) {
  double total = 0;
  for (std::size_t i = 0; i + 1 < points.size(); ++i) total += distance(points[i], points[i + 1]);
  return total;
}

}  // namespace

void keep_routes_off_nodes(const std::vector<PortNode>& nodes, std::vector<PortRoute>& routes, bool vertical,
                           std::vector<char>* found_clear) {
  if (found_clear) found_clear->assign(routes.size(), 0);
  if (nodes.empty()) return;
  const BoxGrid grid(nodes);
  constexpr double kRoom = 10;  // a way round a node keeps this far from its box
  auto clear = [&](const std::vector<Point>& way) {
    for (std::size_t i = 0; i + 1 < way.size(); ++i) {
      if (!std::isfinite(way[i].x) || !std::isfinite(way[i].y) || grid.crosses(way[i], way[i + 1], -1, -1)) return false;
    }
    return true;
  };
  for (std::size_t r = 0; r < routes.size(); ++r) {
    PortRoute& route = routes[r];
    if (!route.points || route.points->size() < 2) continue;
    if (route.source >= 0 && route.source == route.target) continue;
    std::vector<Point>& points = *route.points;
    std::size_t from = 0;
    // Clear once a scan from the start, or from a replaced segment (all before it were scanned
    // clear), finds nothing, unless a segment was passed over.
    bool passed_over = false;
    for (int tries = 0; tries < 8; ++tries) {
      int hit = -1;
      std::size_t k = from;
      for (; k + 1 < points.size() && hit < 0; ++k) hit = grid.first_crossed(points[k], points[k + 1], route.source, route.target);
      if (hit < 0) {
        if (found_clear && !passed_over) (*found_clear)[r] = 1;
        break;
      }
      --k;
      const Point p = points[k], q = points[k + 1];
      const PortNode* s = k == 0 && route.source >= 0 ? &nodes[static_cast<std::size_t>(route.source)] : nullptr;
      const PortNode* t = k + 2 == points.size() && route.target >= 0 ? &nodes[static_cast<std::size_t>(route.target)] : nullptr;
      // The ways that take the place of the segment p-q: level and upright runs, leaving and
      // reaching an end's box square to a side, or round the node it runs through.
      std::vector<std::vector<Point>> ways;
      for (const bool level : {!vertical, vertical}) {
        if (s && t) {
          // An elbow, or a step with its middle run halfway.
          if (beyond(*s, level, t->centre) && beyond(*t, !level, s->centre)) {
            const Point a = square_end(*s, level, t->centre, t->centre), b = square_end(*t, !level, a, s->centre);
            ways.push_back({a, level ? Point{b.x, a.y} : Point{a.x, b.y}, b});
          }
          if (beyond(*s, level, t->centre) && beyond(*t, level, s->centre)) {
            const Point a = square_end(*s, level, t->centre, t->centre), b = square_end(*t, level, s->centre, s->centre);
            const double m = level ? (a.x + b.x) / 2 : (a.y + b.y) / 2;
            ways.push_back(level ? std::vector<Point>{a, {m, a.y}, {m, b.y}, b} : std::vector<Point>{a, {a.x, m}, {b.x, m}, b});
          }
        } else if (s && beyond(*s, level, q)) {
          const Point a = square_end(*s, level, q, q);
          ways.push_back({a, level ? Point{q.x, a.y} : Point{a.x, q.y}, q});
        } else if (t && beyond(*t, level, p)) {
          const Point b = square_end(*t, level, p, p);
          ways.push_back({p, level ? Point{p.x, b.y} : Point{b.x, p.y}, b});
        } else if (!s && !t && p.x != q.x && p.y != q.y) {
          ways.push_back({p, level ? Point{q.x, p.y} : Point{p.x, q.y}, q});
        }
      }
      // Round the node, close along its sides, on either side of it.
      const PortNode& n = nodes[static_cast<std::size_t>(hit)];
      const double l = n.centre.x - n.width / 2 - kRoom, r = n.centre.x + n.width / 2 + kRoom;
      const double u = n.centre.y - n.height / 2 - kRoom, d = n.centre.y + n.height / 2 + kRoom;
      if (std::fabs(q.x - p.x) >= std::fabs(q.y - p.y)) {
        const bool right = q.x > p.x;
        const double in = right ? l : r, out = right ? r : l;
        if ((right ? p.x < l && q.x > r : p.x > r && q.x < l)) {
          for (const double y : {u, d}) ways.push_back({p, {in, p.y}, {in, y}, {out, y}, {out, q.y}, q});
        }
      } else {
        const bool down = q.y > p.y;
        const double in = down ? u : d, out = down ? d : u;
        if ((down ? p.y < u && q.y > d : p.y > d && q.y < u)) {
          for (const double x : {l, r}) ways.push_back({p, {p.x, in}, {x, in}, {x, out}, {q.x, out}, q});
        }
      }
      const std::vector<Point>* best = nullptr;
      double best_score = 0;
      for (std::vector<Point>& way : ways) {
        drop_repeated_points(way);
        if (!clear(way)) continue;
        // Shortest, with an arrow's stub kept where the way ends the route.
        double score = length_of(way) + 10 * static_cast<double>(way.size());
        if (k + 2 == points.size() && way.size() > 1 && distance(way[way.size() - 2], way.back()) < route.end_stub) score += 1000;
        if (!best || score < best_score) best = &way, best_score = score;
      }
      if (!best) {
        from = k + 1;
        passed_over = true;
        continue;
      }
      points.erase(points.begin() + static_cast<std::ptrdiff_t>(k), points.begin() + static_cast<std::ptrdiff_t>(k) + 2);
      points.insert(points.begin() + static_cast<std::ptrdiff_t>(k), best->begin(), best->end());
      from = k;
    }
  }
}

void route_clear_of_boxes(const std::vector<PortNode>& nodes, const std::vector<LabelBox>& frames,
                          const std::vector<std::vector<std::size_t>>& holding, std::vector<PortRoute>& routes,
                          bool vertical, const std::vector<char>* clear_of_nodes) {
  if (nodes.empty() && frames.empty()) return;
  const BoxGrid grid(nodes);
  // What the searches of one layout may take in all: some twenty times what a drawing of a
  // hundred boxes needs for every route, so that a drawing of a thousand boxes or more takes its
  // routes round frames while the budget lasts and is not kept waiting much longer for it.
  WayBudget budget{std::size_t{1} << 18};
  const ClearWaySettings settings;
  std::vector<LabelBox> node_boxes;
  node_boxes.reserve(nodes.size());
  for (const PortNode& n : nodes) {
    node_boxes.push_back({n.centre.x - n.width / 2, n.centre.y - n.height / 2, n.centre.x + n.width / 2,
                          n.centre.y + n.height / 2});
  }
  auto enters = [](const LabelBox& b, Point p, Point q) {
    return enters_box(p, q, b.left + 1, b.top + 1, b.right - 1, b.bottom - 1);
  };
  std::vector<char> open(frames.size(), 0);
  // The level and upright runs of the routes, which a way keeps off, gathered once there is a
  // way to find and kept up to date as routes change.
  WayRuns runs;
  bool gathered = false;
  for (std::size_t r = 0; r < routes.size() && budget.left > 0; ++r) {
    PortRoute& route = routes[r];
    if (!route.points || route.points->size() < 2) continue;
    if (route.source >= 0 && route.source == route.target) continue;
    std::vector<Point>& points = *route.points;
    const std::vector<std::size_t> none;
    const std::vector<std::size_t>& held = r < holding.size() ? holding[r] : none;
    for (const std::size_t f : held) open[f] = 1;
    auto in_a_frame = [&](Point p, Point q) {
      for (std::size_t f = 0; f < frames.size(); ++f) {
        if (!open[f] && enters(frames[f], p, q)) return true;
      }
      return false;
    };
    auto blocked = [&](Point p, Point q) { return grid.crosses(p, q, route.source, route.target) || in_a_frame(p, q); };
    const bool known_clear = clear_of_nodes && r < clear_of_nodes->size() && (*clear_of_nodes)[r];
    std::size_t first = points.size(), last = 0;
    for (std::size_t k = 0; k + 1 < points.size(); ++k) {
      if (known_clear ? !in_a_frame(points[k], points[k + 1]) : !blocked(points[k], points[k + 1])) continue;
      first = std::min(first, k);
      last = k;
    }
    if (first < points.size() && !gathered) {
      std::size_t segments = 0;
      for (const PortRoute& other : routes) segments += other.points ? other.points->size() : 0;
      runs.reserve(segments);
      for (std::size_t o = 0; o < routes.size(); ++o) {
        if (routes[o].points) runs.add(*routes[o].points, o);
      }
      runs.settle();
      gathered = true;
    }
    if (first < points.size()) {
      // Everything the way goes round: every node (its own ends too) and the frames it may not
      // cross, but for what lies within such a frame, which the frame's sides keep it off.
      std::vector<const LabelBox*> walls;
      for (std::size_t f = 0; f < frames.size(); ++f) {
        if (!open[f]) walls.push_back(&frames[f]);
      }
      auto within_a_wall = [&](const LabelBox& b) {
        return std::any_of(walls.begin(), walls.end(), [&](const LabelBox* w) {
          return w != &b && b.left >= w->left && b.top >= w->top && b.right <= w->right && b.bottom <= w->bottom;
        });
      };
      std::vector<LabelBox> boxes;
      boxes.reserve(node_boxes.size() + walls.size());
      for (const LabelBox& b : node_boxes) {
        if (!within_a_wall(b)) boxes.push_back(b);
      }
      const std::size_t walls_from = boxes.size();
      for (const LabelBox* w : walls) {
        if (!within_a_wall(*w)) boxes.push_back(*w);
      }
      // What the stretch runs through: the way goes round it.
      constexpr double kNowhere = std::numeric_limits<double>::infinity();
      LabelBox around{kNowhere, kNowhere, -kNowhere, -kNowhere};
      auto go_round = [&](const LabelBox& b) {
        around = {std::min(around.left, b.left), std::min(around.top, b.top), std::max(around.right, b.right),
                  std::max(around.bottom, b.bottom)};
      };
      for (std::size_t k = first; k <= last; ++k) {
        for (std::size_t n = 0; n < node_boxes.size(); ++n) {
          const int at = static_cast<int>(n);
          if (at != route.source && at != route.target && enters(node_boxes[n], points[k], points[k + 1])) {
            go_round(node_boxes[n]);
          }
        }
        for (const LabelBox* w : walls) {
          if (enters(*w, points[k], points[k + 1])) go_round(*w);
        }
      }
      auto clear_of_all = [&](Point p, Point q) {
        return std::none_of(boxes.begin(), boxes.end(), [&](const LabelBox& b) { return enters(b, p, q); });
      };
      // An end of the route on the stretch: left or reached square to its side, from the end of
      // its stub where that is clear.
      auto end_of = [&](std::size_t at, bool start) -> std::pair<WayEnd, std::optional<Point>> {
        const bool outline = start ? at == 0 : at + 1 == points.size();
        const int node = start ? route.source : route.target;
        const Point p = points[at];
        if (outline && node >= 0) {
          const PortNode& n = nodes[static_cast<std::size_t>(node)];
          const Point out = outward(side_of(n, p, vertical));
          const double stub = std::max(start ? route.start_stub : route.end_stub, 1.0);
          const Point tip{p.x + out.x * stub, p.y + out.y * stub};
          const Point heading = start ? out : Point{-out.x, -out.y};
          if (clear_of_all(p, tip)) return {WayEnd{tip, heading, true}, p};
          return {WayEnd{p, heading, true}, std::nullopt};
        }
        // Elsewhere the way goes on in the main direction of the route there, as the nearest
        // segment longer than a jog gives it: it never turns back along the route.
        Point heading{0, 0};
        if (!outline) {
          constexpr double kJog = 2;
          for (std::size_t i = at; start ? i > 0 : i + 1 < points.size(); start ? --i : ++i) {
            const Point a = start ? points[i - 1] : points[i], b = start ? points[i] : points[i + 1];
            const double dx = b.x - a.x, dy = b.y - a.y;
            if (std::fabs(dx) < kJog && std::fabs(dy) < kJog) continue;
            heading = std::fabs(dx) >= std::fabs(dy) ? Point{dx > 0 ? 1.0 : -1.0, 0} : Point{0, dy > 0 ? 1.0 : -1.0};
            break;
          }
        }
        return {WayEnd{p, heading, false}, std::nullopt};
      };
      const auto [from, from_outline] = end_of(first, true);
      const auto [to, to_outline] = end_of(last + 1, false);
      if (std::optional<std::vector<Point>> way = clear_way(boxes, walls_from, runs, r, around, from, to, settings, budget)) {
        std::vector<Point> route_points(points.begin(), points.begin() + static_cast<std::ptrdiff_t>(first));
        if (from_outline) route_points.push_back(*from_outline);
        route_points.insert(route_points.end(), way->begin(), way->end());
        if (to_outline) route_points.push_back(*to_outline);
        route_points.insert(route_points.end(), points.begin() + static_cast<std::ptrdiff_t>(last) + 2, points.end());
        drop_repeated_points(route_points);
        // A point within a level or upright run marks nothing once the route has been taken round.
        std::size_t kept = 1;
        for (std::size_t i = 1; i + 1 < route_points.size(); ++i) {
          const Point a = route_points[kept - 1], b = route_points[i], c = route_points[i + 1];
          const bool on_level = std::fabs(a.y - b.y) < 1e-6 && std::fabs(b.y - c.y) < 1e-6 && (b.x - a.x) * (c.x - b.x) > 0;
          const bool on_upright = std::fabs(a.x - b.x) < 1e-6 && std::fabs(b.x - c.x) < 1e-6 && (b.y - a.y) * (c.y - b.y) > 0;
          if (!on_level && !on_upright) route_points[kept++] = b;
        }
        route_points[kept++] = route_points.back();
        route_points.resize(kept);
        // Where the route runs out, jogs aside by less than a couple of units and comes back, it
        // turns at the nearer end of the two runs instead, where that too is clear.
        for (std::size_t i = 0; i + 4 < route_points.size(); ++i) {
          const Point a = route_points[i], b = route_points[i + 1], c = route_points[i + 2], d = route_points[i + 3];
          const bool upright = std::fabs(a.x - b.x) < 1e-6 && std::fabs(c.x - d.x) < 1e-6 && std::fabs(b.y - c.y) < 1e-6;
          const bool level = std::fabs(a.y - b.y) < 1e-6 && std::fabs(c.y - d.y) < 1e-6 && std::fabs(b.x - c.x) < 1e-6;
          if (!upright && !level) continue;
          const double out = upright ? b.y - a.y : b.x - a.x, back = upright ? d.y - c.y : d.x - c.x;
          const double jog = upright ? std::fabs(c.x - b.x) : std::fabs(c.y - b.y);
          if (jog >= 2 || out * back >= 0 || std::fabs(back) >= std::fabs(out)) continue;
          const Point turn = upright ? Point{a.x, d.y} : Point{d.x, a.y};
          if (blocked(a, turn) || blocked(turn, route_points[i + 4])) continue;
          route_points.erase(route_points.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                             route_points.begin() + static_cast<std::ptrdiff_t>(i) + 3);
          route_points[i + 1] = turn;
        }
        points = std::move(route_points);
        runs.remove(r);
        runs.add(points, r);
        runs.settle();
      }
    }
    for (const std::size_t f : held) open[f] = 0;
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

void drop_points_on_slants(std::vector<Point>& points, double tolerance) {
  if (points.size() < 3) return;
  std::size_t kept = 1;
  for (std::size_t i = 1; i + 1 < points.size(); ++i) {
    const Point a = points[kept - 1], b = points[i], c = points[i + 1];
    const double length = distance(a, c);
    // b's distance from the line a-c, and whether it lies between a and c.
    const double off = length > 0 ? std::fabs((c.x - a.x) * (b.y - a.y) - (c.y - a.y) * (b.x - a.x)) / length
                                   : distance(a, b);
    const double t = length > 0 ? ((b.x - a.x) * (c.x - a.x) + (b.y - a.y) * (c.y - a.y)) / (length * length) : -1;
    const bool slant = std::fabs(c.x - a.x) > tolerance && std::fabs(c.y - a.y) > tolerance;
    if (slant && off <= tolerance && t > 0 && t < 1) continue;
    points[kept++] = b;
  }
  points[kept++] = points.back();
  points.resize(kept);
}

}  // namespace orvex::diagram
