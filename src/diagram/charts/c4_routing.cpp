// The router searches a grid of candidate lines: the lines at a clearance around every element,
// tracks through the middle of the channels between them, the places along the two ends' sides
// where a relation may meet them and the stub lines just off those sides. A cheapest path over the
// grid (length, a charge per turn, and charges for running along or across lines already drawn)
// joins a stub off a free place on the source to one off a free place on the target.
#include "diagram/charts/c4_routing.h"

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <functional>
#include <limits>
#include <queue>
#include <utility>

namespace orvex::diagram::c4_routing {
namespace {

constexpr double kClear = 10;         // between a route and an element it passes
constexpr double kTitleClear = 4;     // between a route and a boundary's title
constexpr double kStub = 16;          // a route's straight run off a side, longer than an arrowhead
constexpr double kSpacing = 16;       // between two ends on one side: an arrowhead is 10 wide
constexpr double kCrowded = 12;       // between two ends on a side with no room at kSpacing
constexpr double kFineStep = 4;       // between the places tried on such a side
constexpr double kLoopSpacing = 40;   // between the two ends of a loop on one side
constexpr double kRoomy = 48;         // ends nearer than this on one side cost the difference
constexpr double kTrack = 8;          // between the tracks of one channel
constexpr int kTracks = 3;            // tracks on each side of a channel's middle
constexpr double kOuter = 40;         // the way round everything, beyond the outermost element
constexpr double kReach = 150;        // how far beyond its two ends a route looks first
constexpr double kTurn = 40;          // what a turn costs, in units of length
constexpr double kAlong = 8;          // per unit run within kNear of a line already drawn
constexpr double kAcross = 15;        // per line crossed
constexpr double kNear = 6;             // lines nearer than this run together; tracks are kTrack apart
constexpr double kOffCentre = 0.3;    // per unit an end lies off the middle of its side
constexpr double kSame = 0.25;        // candidate lines closer than this are one line
constexpr double kBeside = 40;       // what a label beside its line rather than on it costs
// A label beside its line would rather keep every other line further from its box than its own
// (by kNearerMargin), so that it is not read as the other's: a place where another is nearer costs
// kNearerOther more, far less than a line under the label, which would hide part of it.
constexpr double kNearerMargin = 2;
constexpr double kNearerOther = 10 * kBeside;
// What a label over another line, or over an arrowhead, costs: more than any place along its own
// line is from the middle, so that a place clear of the others wins wherever the line has one.
constexpr double kOnLine = kLabelOverLine;
constexpr double kOnHead = 1.5e5;
constexpr double kInf = std::numeric_limits<double>::infinity();

// Directions: 0 right, 1 down, 2 left, 3 up; a side's outward direction has its number.
constexpr int kDx[4] = {1, 0, -1, 0};
constexpr int kDy[4] = {0, 1, 0, -1};

C4Box grown(const C4Box& b, double by) { return {b.left - by, b.top - by, b.right + by, b.bottom + by}; }

bool strictly_inside(const C4Box& b, double x, double y) {
  return x > b.left + 1e-9 && x < b.right - 1e-9 && y > b.top + 1e-9 && y < b.bottom - 1e-9;
}

std::vector<double> merged(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::vector<double> out;
  for (double v : values) {
    if (!std::isfinite(v)) continue;
    if (out.empty() || v - out.back() >= kSame) out.push_back(v);
  }
  return out;
}

std::optional<std::size_t> index_of(const std::vector<double>& lines, double value) {
  auto it = std::lower_bound(lines.begin(), lines.end(), value - kSame);
  if (it != lines.end() && std::abs(*it - value) < kSame) return static_cast<std::size_t>(it - lines.begin());
  return std::nullopt;
}

// The places along a side where an end may go: its middle, then every `step` either way.
void side_places(const Side& side, double step, std::vector<double>& out) {
  const double middle = (side.from + side.to) / 2;
  out.push_back(middle);
  for (double k = step; middle - k >= side.from - 1e-9; k += step) {
    out.push_back(middle - k);
    out.push_back(middle + k);
  }
}

// Drops the inner points of straight runs and points repeated.
std::vector<C4Point> simplified(const std::vector<C4Point>& points) {
  std::vector<C4Point> out;
  for (const C4Point& p : points) {
    if (!out.empty() && std::abs(out.back().x - p.x) < 1e-9 && std::abs(out.back().y - p.y) < 1e-9) continue;
    if (out.size() >= 2) {
      const C4Point& a = out[out.size() - 2];
      const C4Point& b = out.back();
      const bool level = std::abs(a.y - b.y) < 1e-9 && std::abs(b.y - p.y) < 1e-9;
      const bool upright = std::abs(a.x - b.x) < 1e-9 && std::abs(b.x - p.x) < 1e-9;
      if (level || upright) out.back() = p;
      else out.push_back(p);
    } else {
      out.push_back(p);
    }
  }
  return out;
}

}  // namespace

bool overlaps(const C4Box& a, const C4Box& b, double slack) {
  return a.left < b.right - slack && b.left < a.right - slack && a.top < b.bottom - slack && b.top < a.bottom - slack;
}

Router::Router(std::vector<Element> elements, std::vector<C4Box> keep_out, std::vector<Run> rails)
    : elements_(std::move(elements)), keep_out_(std::move(keep_out)), runs_(std::move(rails)),
      used_(elements_.size()) {}

std::optional<std::vector<C4Point>> Router::route(std::size_t from, std::size_t to) {
  // First near the two ends, then over the whole drawing, then through boundary titles; on a
  // side full of ends, ends closer together (still clear of each other's heads), and at last on
  // a place another end has.
  std::optional<std::vector<C4Point>> found;
  for (const double spacing : {kSpacing, kCrowded, 0.0}) {
    for (const auto& [window, with_keep_out] : {std::pair{true, true}, std::pair{false, true}, std::pair{false, false}}) {
      found = search(from, to, with_keep_out, window, spacing);
      if (found) break;
    }
    if (found) break;
  }
  if (!found) return std::nullopt;
  // Its ends take their places, and its runs count for the routes after it.
  const std::vector<C4Point>& points = *found;
  for (const auto& [element, end] : {std::pair{from, points.front()}, std::pair{to, points.back()}}) {
    for (int s = 0; s < 4; ++s) {
      const Side& side = elements_[element].sides[static_cast<std::size_t>(s)];
      const bool upright = s == 0 || s == 2;
      if (std::abs((upright ? end.x : end.y) - side.border) < 1e-6) {
        used_[element][static_cast<std::size_t>(s)].push_back(upright ? end.y : end.x);
        break;
      }
    }
  }
  for (std::size_t i = 0; i + 1 < points.size(); ++i) runs_.push_back({points[i], points[i + 1], 1, 1});
  return found;
}

std::optional<std::vector<C4Point>> Router::search(std::size_t from, std::size_t to, bool with_keep_out,
                                                   bool window, double spacing) const {
  std::vector<C4Box> obstacles;
  for (const Element& e : elements_) obstacles.push_back(grown(e.covers, kClear));
  if (with_keep_out) {
    for (const C4Box& b : keep_out_) obstacles.push_back(grown(b, kTitleClear));
  }

  // The candidate lines.
  std::vector<double> xs, ys;
  double low_x = kInf, low_y = kInf, high_x = -kInf, high_y = -kInf;
  for (const C4Box& o : obstacles) {
    xs.insert(xs.end(), {o.left, o.right});
    ys.insert(ys.end(), {o.top, o.bottom});
    low_x = std::min(low_x, o.left);
    low_y = std::min(low_y, o.top);
    high_x = std::max(high_x, o.right);
    high_y = std::max(high_y, o.bottom);
  }
  for (std::vector<double>* lines : {&xs, &ys}) {
    const std::vector<double> edges = merged(*lines);
    for (std::size_t i = 0; i + 1 < edges.size(); ++i) {
      const double a = edges[i], b = edges[i + 1];
      if (b - a < 2 * kTrack) continue;
      const double middle = (a + b) / 2;
      lines->push_back(middle);
      for (int k = 1; k <= kTracks; ++k) {
        if (middle - k * kTrack > a + kTrack / 2) lines->insert(lines->end(), {middle - k * kTrack, middle + k * kTrack});
      }
    }
  }
  xs.insert(xs.end(), {low_x - kOuter, high_x + kOuter});
  ys.insert(ys.end(), {low_y - kOuter, high_y + kOuter});
  for (std::size_t end : {from, to}) {
    for (int s = 0; s < 4; ++s) {
      const Side& side = elements_[end].sides[static_cast<std::size_t>(s)];
      const bool upright = s == 0 || s == 2;
      // A crowded side is searched on a finer step for the gaps its ends leave.
      side_places(side, spacing < kSpacing ? kFineStep : kSpacing, upright ? ys : xs);
      (upright ? xs : ys).push_back(side.border + (s < 2 ? kStub : -kStub));
    }
  }
  if (window) {
    // Only the lines within reach of the two ends: a route that needs to go further round is
    // found over the whole grid.
    const C4Box& a = elements_[from].covers;
    const C4Box& b = elements_[to].covers;
    const C4Box reach{std::min(a.left, b.left) - kReach, std::min(a.top, b.top) - kReach,
                      std::max(a.right, b.right) + kReach, std::max(a.bottom, b.bottom) + kReach};
    auto outside = [](double low, double high) { return [=](double v) { return v < low || v > high; }; };
    std::erase_if(xs, outside(reach.left, reach.right));
    std::erase_if(ys, outside(reach.top, reach.bottom));
    xs.insert(xs.end(), {reach.left, reach.right});
    ys.insert(ys.end(), {reach.top, reach.bottom});
  }
  xs = merged(std::move(xs));
  ys = merged(std::move(ys));
  const std::size_t nx = xs.size(), ny = ys.size();
  auto node = [ny](std::size_t i, std::size_t j) { return i * ny + j; };

  // Nodes inside an obstacle, and runs between two lines that cross one.
  std::vector<char> blocked(nx * ny, 0), level_blocked(nx * ny, 0), upright_blocked(nx * ny, 0);
  for (const C4Box& o : obstacles) {
    const std::size_t i0 = static_cast<std::size_t>(std::upper_bound(xs.begin(), xs.end(), o.left - 1e-9) - xs.begin());
    const std::size_t j0 = static_cast<std::size_t>(std::upper_bound(ys.begin(), ys.end(), o.top - 1e-9) - ys.begin());
    for (std::size_t i = i0 == 0 ? 0 : i0 - 1; i < nx && xs[i] < o.right; ++i) {
      for (std::size_t j = j0 == 0 ? 0 : j0 - 1; j < ny && ys[j] < o.bottom; ++j) {
        if (strictly_inside(o, xs[i], ys[j])) blocked[node(i, j)] = 1;
        if (i + 1 < nx && strictly_inside(o, (xs[i] + xs[i + 1]) / 2, ys[j])) level_blocked[node(i, j)] = 1;
        if (j + 1 < ny && strictly_inside(o, xs[i], (ys[j] + ys[j + 1]) / 2)) upright_blocked[node(i, j)] = 1;
      }
    }
  }

  // What each run of the grid costs beyond its length: running along drawn lines and crossing them.
  std::vector<double> level_cost(nx * ny, 0), upright_cost(nx * ny, 0);
  for (const Run& run : runs_) {
    const bool level = std::abs(run.a.y - run.b.y) < 1e-9;
    const bool upright = std::abs(run.a.x - run.b.x) < 1e-9;
    if (!level && !upright) continue;
    const double at = level ? run.a.y : run.a.x;
    const double lo = level ? std::min(run.a.x, run.b.x) : std::min(run.a.y, run.b.y);
    const double hi = level ? std::max(run.a.x, run.b.x) : std::max(run.a.y, run.b.y);
    // Along: grid runs on lines within kNear of it, in the same orientation.
    const std::vector<double>& across_lines = level ? ys : xs;
    const std::vector<double>& along_lines = level ? xs : ys;
    std::vector<double>& along_cost = level ? level_cost : upright_cost;
    for (std::size_t k = 0; k < across_lines.size(); ++k) {
      if (std::abs(across_lines[k] - at) >= kNear) continue;
      for (std::size_t m = 0; m + 1 < along_lines.size(); ++m) {
        const double overlap = std::min(hi, along_lines[m + 1]) - std::max(lo, along_lines[m]);
        if (overlap > 0) along_cost[level ? node(m, k) : node(k, m)] += overlap * kAlong * run.along;
      }
    }
    // Across: grid runs of the other orientation whose line lies strictly within its span.
    std::vector<double>& across_cost = level ? upright_cost : level_cost;
    for (std::size_t m = 0; m < along_lines.size(); ++m) {
      if (along_lines[m] <= lo + 1e-9 || along_lines[m] >= hi - 1e-9) continue;
      // The grid run [k, k + 1) across `at`.
      auto it = std::upper_bound(across_lines.begin(), across_lines.end(), at);
      if (it == across_lines.begin() || it == across_lines.end()) continue;
      const std::size_t k = static_cast<std::size_t>(it - across_lines.begin()) - 1;
      across_cost[level ? node(m, k) : node(k, m)] += kAcross * run.across;
    }
  }

  // The places an end may take on a side of `element`: on the side's span, not too near an end
  // already there (nor, for a loop, the other end of the loop).
  struct Place {
    std::size_t node;
    int side;
    C4Point on_border;
    double charge;
  };
  auto places = [&](std::size_t element, std::optional<std::pair<int, double>> away_from) {
    std::vector<Place> out;
    for (int s = 0; s < 4; ++s) {
      const Side& side = elements_[element].sides[static_cast<std::size_t>(s)];
      const bool upright = s == 0 || s == 2;
      const std::vector<double>& along = upright ? ys : xs;
      const std::optional<std::size_t> stub_line = index_of(upright ? xs : ys, side.border + (s < 2 ? kStub : -kStub));
      if (!stub_line) continue;
      for (std::size_t k = 0; k < along.size(); ++k) {
        const double p = along[k];
        if (p < side.from - kSame || p > side.to + kSame) continue;
        const auto& taken = used_[element][static_cast<std::size_t>(s)];
        if (std::any_of(taken.begin(), taken.end(), [&](double t) { return std::abs(t - p) < spacing - 1e-6; })) continue;
        if (away_from && away_from->first == s && std::abs(away_from->second - p) < kLoopSpacing) continue;
        const std::size_t n = upright ? node(*stub_line, k) : node(k, *stub_line);
        if (blocked[n]) continue;
        const C4Point on_border = upright ? C4Point{side.border, p} : C4Point{p, side.border};
        // Ends spread out where the side has room, which leaves room for their labels too.
        double charge = kStub + kOffCentre * std::abs(p - (side.from + side.to) / 2);
        for (double t : taken) charge += std::max(0.0, kRoomy - std::abs(t - p));
        out.push_back({n, s, on_border, charge});
      }
    }
    return out;
  };

  std::vector<Place> starts = places(from, std::nullopt);
  if (starts.empty()) return std::nullopt;
  std::optional<std::pair<int, double>> loop_start;
  if (from == to) {
    // A loop leaves from one place, the cheapest, and comes back at another.
    const Place first = *std::min_element(starts.begin(), starts.end(),
                                          [](const Place& a, const Place& b) { return a.charge < b.charge; });
    starts = {first};
    const bool upright = first.side == 0 || first.side == 2;
    loop_start = std::pair{first.side, upright ? first.on_border.y : first.on_border.x};
  }
  const std::vector<Place> ends = places(to, loop_start);
  if (ends.empty()) return std::nullopt;
  std::vector<int> end_at(nx * ny, -1);
  for (std::size_t k = 0; k < ends.size(); ++k) end_at[ends[k].node] = static_cast<int>(k);

  // The cheapest path over (node, direction of arrival), searched towards the ends: no path from
  // a node can be shorter than the way straight across to the box around the ends' stubs.
  C4Box goal{kInf, kInf, -kInf, -kInf};
  for (const Place& end : ends) {
    const double x = xs[end.node / ny], y = ys[end.node % ny];
    goal = {std::min(goal.left, x), std::min(goal.top, y), std::max(goal.right, x), std::max(goal.bottom, y)};
  }
  auto estimate = [&](std::size_t n) {
    const double x = xs[n / ny], y = ys[n % ny];
    return std::max({goal.left - x, 0.0, x - goal.right}) + std::max({goal.top - y, 0.0, y - goal.bottom});
  };
  const std::size_t states = nx * ny * 4;
  // The state arrays are kept between searches and stamped, rather than cleared, for each.
  if (scratch_.stamp.size() < states || scratch_.generation == UINT32_MAX) {
    scratch_.stamp.assign(states, 0);
    scratch_.cost.resize(states);
    scratch_.previous.resize(states);
    scratch_.generation = 0;
  }
  const std::uint32_t generation = ++scratch_.generation;
  std::vector<std::uint32_t>& stamp = scratch_.stamp;
  std::vector<double>& cost_of = scratch_.cost;
  std::vector<std::size_t>& previous = scratch_.previous;
  auto cost = [&](std::size_t state) -> double& {
    if (stamp[state] != generation) {
      stamp[state] = generation;
      cost_of[state] = kInf;
      previous[state] = states;
    }
    return cost_of[state];
  };
  std::vector<int> start_of(nx * ny, -1);
  using Entry = std::pair<double, std::size_t>;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const std::size_t state = starts[k].node * 4 + static_cast<std::size_t>(starts[k].side);
    if (starts[k].charge < cost(state)) {
      cost(state) = starts[k].charge;
      start_of[starts[k].node] = static_cast<int>(k);
      queue.push({starts[k].charge + estimate(starts[k].node), state});
    }
  }
  double best = kInf;
  std::size_t best_state = states;
  int best_end = -1;
  while (!queue.empty()) {
    const auto [f, state] = queue.top();
    queue.pop();
    if (f >= best) break;
    const double c = cost(state);
    if (f > c + estimate(state / 4) + 1e-9) continue;
    const std::size_t n = state / 4;
    const int d = static_cast<int>(state % 4);
    if (const int e = end_at[n]; e >= 0) {
      const Place& end = ends[static_cast<std::size_t>(e)];
      const int inward = (end.side + 2) % 4;
      const double total = c + (d == inward ? 0 : kTurn) + end.charge;
      if (d != end.side && total < best) {
        best = total;
        best_state = state;
        best_end = e;
      }
    }
    const std::size_t i = n / ny, j = n % ny;
    for (int nd = 0; nd < 4; ++nd) {
      if (nd == (d + 2) % 4) continue;
      const long ni = static_cast<long>(i) + kDx[nd], nj = static_cast<long>(j) + kDy[nd];
      if (ni < 0 || nj < 0 || ni >= static_cast<long>(nx) || nj >= static_cast<long>(ny)) continue;
      const std::size_t m = node(static_cast<std::size_t>(ni), static_cast<std::size_t>(nj));
      if (blocked[m]) continue;
      double step = 0;
      if (nd == 0 || nd == 2) {
        const std::size_t run = node(std::min(i, static_cast<std::size_t>(ni)), j);
        if (level_blocked[run]) continue;
        step = std::abs(xs[static_cast<std::size_t>(ni)] - xs[i]) + level_cost[run];
      } else {
        const std::size_t run = node(i, std::min(j, static_cast<std::size_t>(nj)));
        if (upright_blocked[run]) continue;
        step = std::abs(ys[static_cast<std::size_t>(nj)] - ys[j]) + upright_cost[run];
      }
      const double next = c + step + (nd == d ? 0 : kTurn);
      const std::size_t next_state = m * 4 + static_cast<std::size_t>(nd);
      if (next < cost(next_state)) {
        cost(next_state) = next;
        previous[next_state] = state;
        queue.push({next + estimate(m), next_state});
      }
    }
  }
  if (best_end < 0) return std::nullopt;

  std::vector<C4Point> points{ends[static_cast<std::size_t>(best_end)].on_border};
  std::size_t state = best_state;
  for (;;) {
    const std::size_t n = state / 4;
    points.push_back({xs[n / ny], ys[n % ny]});
    if (previous[state] == states) {
      points.push_back(starts[static_cast<std::size_t>(start_of[n])].on_border);
      break;
    }
    state = previous[state];
  }
  std::reverse(points.begin(), points.end());
  return simplified(points);
}

namespace {

double length_of(const std::vector<C4Point>& route) {
  double total = 0;
  for (std::size_t i = 0; i + 1 < route.size(); ++i) total += std::hypot(route[i + 1].x - route[i].x, route[i + 1].y - route[i].y);
  return total;
}

// The point `along` units along the route, and whether the segment it lies on runs level.
std::pair<C4Point, bool> point_at(const std::vector<C4Point>& route, double along) {
  for (std::size_t i = 0; i + 1 < route.size(); ++i) {
    const C4Point a = route[i], b = route[i + 1];
    const double length = std::hypot(b.x - a.x, b.y - a.y);
    if (along <= length || i + 2 == route.size()) {
      const double t = length > 0 ? std::clamp(along / length, 0.0, 1.0) : 0;
      return {{a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t}, std::abs(b.y - a.y) <= std::abs(b.x - a.x)};
    }
    along -= length;
  }
  return {route.empty() ? C4Point{0, 0} : route.front(), true};
}

// The last stretch of a route, where its arrowhead lies.
std::pair<C4Point, C4Point> head_of(const std::vector<C4Point>& route) {
  const double length = length_of(route);
  return {point_at(route, std::max(0.0, length - 12)).first, route.back()};
}

}  // namespace

bool crosses(C4Point a, C4Point b, const C4Box& box) {
  if (std::max(a.x, b.x) <= box.left || std::min(a.x, b.x) >= box.right || std::max(a.y, b.y) <= box.top ||
      std::min(a.y, b.y) >= box.bottom) {
    return false;
  }
  double t0 = 0, t1 = 1;
  const double dx = b.x - a.x, dy = b.y - a.y;
  const double p[4] = {-dx, dx, -dy, dy};
  const double q[4] = {a.x - box.left, box.right - a.x, a.y - box.top, box.bottom - a.y};
  for (int k = 0; k < 4; ++k) {
    if (std::abs(p[k]) < 1e-12) {
      if (q[k] <= 1e-9) return false;
      continue;
    }
    const double t = q[k] / p[k];
    if (p[k] < 0) t0 = std::max(t0, t);
    else t1 = std::min(t1, t);
  }
  return t1 - t0 > 1e-9;
}

namespace {

// How far the segment a-b comes from the box (0 where it touches or crosses it).
double distance_to_box(C4Point a, C4Point b, const C4Box& box) {
  if (a.x == b.x || a.y == b.y) {
    // Level or upright, as nearly every route's runs are: the gaps on either axis.
    const double dx = std::max({box.left - std::max(a.x, b.x), 0.0, std::min(a.x, b.x) - box.right});
    const double dy = std::max({box.top - std::max(a.y, b.y), 0.0, std::min(a.y, b.y) - box.bottom});
    return dx == 0 || dy == 0 ? dx + dy : std::sqrt(dx * dx + dy * dy);
  }
  if (crosses(a, b, box)) return 0;
  auto point_to_box = [&](C4Point p) {
    return std::hypot(std::max({box.left - p.x, 0.0, p.x - box.right}), std::max({box.top - p.y, 0.0, p.y - box.bottom}));
  };
  auto point_to_segment = [&](C4Point p) {
    const double lx = b.x - a.x, ly = b.y - a.y, length2 = lx * lx + ly * ly;
    const double t = length2 > 0 ? std::clamp(((p.x - a.x) * lx + (p.y - a.y) * ly) / length2, 0.0, 1.0) : 0;
    return std::hypot(p.x - a.x - lx * t, p.y - a.y - ly * t);
  };
  double best = std::min(point_to_box(a), point_to_box(b));
  for (const C4Point corner : {C4Point{box.left, box.top}, C4Point{box.right, box.top}, C4Point{box.right, box.bottom},
                               C4Point{box.left, box.bottom}}) {
    best = std::min(best, point_to_segment(corner));
  }
  return best;
}

double distance_to_route(const std::vector<C4Point>& route, const C4Box& box) {
  double best = kInf;
  for (std::size_t i = 0; i + 1 < route.size(); ++i) best = std::min(best, distance_to_box(route[i], route[i + 1], box));
  return best;
}

// Whether some run of the route comes nearer the box than `limit`: runs whose extent lies
// further off are passed over unmeasured.
bool comes_within(const std::vector<C4Point>& route, const C4Box& box, double limit) {
  for (std::size_t i = 0; i + 1 < route.size(); ++i) {
    const C4Point a = route[i], b = route[i + 1];
    if (std::max(a.x, b.x) <= box.left - limit || std::min(a.x, b.x) >= box.right + limit ||
        std::max(a.y, b.y) <= box.top - limit || std::min(a.y, b.y) >= box.bottom + limit) {
      continue;
    }
    if (distance_to_box(a, b, box) < limit) return true;
  }
  return false;
}

}  // namespace

C4Point place_label(const std::vector<C4Point>& route, double width, double height, const std::vector<C4Box>& blocked,
                    const std::vector<std::vector<C4Point>>& other_routes,
                    const std::vector<std::pair<C4Point, C4Point>>& outlines, double* cost_out, bool may_leave) {
  auto box_at = [&](C4Point c) { return C4Box{c.x - width / 2, c.y - height / 2, c.x + width / 2, c.y + height / 2}; };
  // The other lines with the box around each, and every arrowhead, this route's own included.
  std::vector<std::pair<C4Box, const std::vector<C4Point>*>> lines;
  std::vector<std::pair<C4Point, C4Point>> heads;
  if (route.size() >= 2) heads.push_back(head_of(route));
  for (const std::vector<C4Point>& other : other_routes) {
    if (other.size() < 2) continue;
    C4Box around{kInf, kInf, -kInf, -kInf};
    for (const C4Point& p : other) around = {std::min(around.left, p.x), std::min(around.top, p.y),
                                             std::max(around.right, p.x), std::max(around.bottom, p.y)};
    lines.push_back({around, &other});
    heads.push_back(head_of(other));
  }
  // What a place costs beyond its distance from the middle: other lines and arrowheads under the
  // box, and another line nearer it than its own (`near`, how far its own runs from it, when the
  // caller knows), which a reader would take it for.
  auto charge = [&](const C4Box& box, std::optional<double> near = std::nullopt) -> std::optional<double> {
    for (const C4Box& b : blocked) {
      if (overlaps(box, b)) return std::nullopt;
    }
    double total = 0;
    const double own = near ? *near : distance_to_route(route, box);
    for (const auto& [around, other] : lines) {
      if (around.right < box.left - own || around.left > box.right + own || around.bottom < box.top - own ||
          around.top > box.bottom + own) {
        continue;
      }
      for (std::size_t i = 0; i + 1 < other->size(); ++i) total += crosses((*other)[i], (*other)[i + 1], box) ? kOnLine : 0;
      if (own > 0 && comes_within(*other, box, own + kNearerMargin)) total += kNearerOther;
    }
    for (const auto& [a, b] : heads) total += crosses(a, b, box) ? kOnHead : 0;
    for (const auto& [a, b] : outlines) total += crosses(a, b, box) ? kOnLine : 0;
    return total;
  };

  const double length = length_of(route);
  const C4Point middle = point_at(route, length / 2).first;
  std::optional<C4Point> best;
  double best_cost = kInf;
  const double first = std::min(kStub, length / 2), last = std::max(length - 20, length / 2);
  for (double along = first; along <= last + 1e-9; along += 4) {
    const auto [c, level] = point_at(route, along);
    // Centred on the line, or beside it, touching it or a little off it, when another line runs
    // under it there.
    struct Candidate {
      C4Point place;
      double extra, off;  ///< what standing there costs, and how far off the line its box is
    };
    std::vector<Candidate> candidates{{c, 0.0, 0.0}};
    for (int k = 0; k < 4; ++k) {
      const double off = 1 + 4 * k;
      const double side_x = level ? 0 : width / 2 + off, side_y = level ? height / 2 + off : 0;
      candidates.push_back({{c.x + side_x, c.y + side_y}, kBeside * (1 + k), off});
      candidates.push_back({{c.x - side_x, c.y - side_y}, kBeside * (1 + k), off});
    }
    for (const auto& [place, extra, off] : candidates) {
      const std::optional<double> cost = charge(box_at(place), off);
      if (!cost) continue;
      const double total = *cost + extra + 0.5 * std::abs(along - length / 2);
      if (total < best_cost) {
        best_cost = total;
        best = place;
      }
    }
  }
  if (may_leave && best_cost >= kOnLine && length > 0) {
    // Off the line: rings around points along it, nearer rings first; the first ring with a clear
    // place gives the one nearest the middle.
    const double step = std::max(8.0, length / 40);
    for (double radius = 8; radius < 400; radius *= 1.25) {
      std::optional<C4Point> found;
      double found_cost = kInf;
      for (double along = 0; along <= length + 1e-9; along += step) {
        const C4Point c = point_at(route, along).first;
        for (int k = 0; k < 24; ++k) {
          const double angle = k * M_PI / 12;
          const C4Point place{c.x + (radius + width / 2) * std::cos(angle), c.y + (radius + height / 2) * std::sin(angle)};
          const std::optional<double> cost = charge(box_at(place));
          if (!cost || *cost >= kOnLine) continue;
          const double total = *cost + kBeside * 5 + 0.5 * radius + 0.5 * std::abs(along - length / 2);
          if (total < found_cost) found_cost = total, found = place;
        }
      }
      if (found) {
        if (cost_out) *cost_out = found_cost;
        return *found;
      }
    }
  }
  if (cost_out) *cost_out = best_cost;
  if (best) return *best;
  // Nowhere on the line: the best clear place around its middle, nearer ones first; a ring
  // further out than what the best place so far costs cannot hold a better one.
  for (double radius = 8; radius < 1e6 && 0.5 * radius < best_cost; radius *= 1.25) {
    for (int k = 0; k < 24; ++k) {
      const double angle = k * M_PI / 12;
      const C4Point c{middle.x + radius * std::cos(angle), middle.y + radius * std::sin(angle)};
      const std::optional<double> cost = charge(box_at(c));
      if (cost && *cost + 0.5 * radius < best_cost) {
        best_cost = *cost + 0.5 * radius;
        best = c;
      }
    }
  }
  if (cost_out) *cost_out = best_cost;
  if (best) return *best;
  return middle;
}

}  // namespace orvex::diagram::c4_routing
