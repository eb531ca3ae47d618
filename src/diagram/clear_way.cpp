#include "diagram/clear_way.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>

namespace orvex::diagram {
namespace {

constexpr double kUnreached = std::numeric_limits<double>::infinity();
// Values closer than this are one line.
constexpr double kSameLine = 0.01;
// A stretch within this of another route's run, across it, runs along it.
constexpr double kAlongsideReach = 4;
// How far across a run of a route may slant and still run along a line.
constexpr double kSlant = 1;

// The lines of one axis: the values that must be there exactly (the way's ends) and the others,
// sorted, each only once, none closer than kSameLine to another.
std::vector<double> settled(std::vector<double> fixed, std::vector<double> others) {
  std::sort(fixed.begin(), fixed.end());
  fixed.erase(std::unique(fixed.begin(), fixed.end()), fixed.end());
  std::sort(others.begin(), others.end());
  std::vector<double> out;
  out.reserve(fixed.size() + others.size());
  std::size_t f = 0;
  for (const double v : others) {
    while (f < fixed.size() && fixed[f] < v - kSameLine) out.push_back(fixed[f++]);
    if (f < fixed.size() && std::fabs(fixed[f] - v) < kSameLine) continue;
    if (!out.empty() && v - out.back() < kSameLine) continue;
    out.push_back(v);
  }
  while (f < fixed.size()) out.push_back(fixed[f++]);
  return out;
}

// How many rectangles of a grid of rows by columns cover each cell: the rectangles are added
// first, then summed once, then read.
class CoverCounts {
 public:
  CoverCounts(std::size_t rows, std::size_t columns) : columns_(columns + 1), counts_((rows + 1) * (columns + 1), 0) {}

  // Rows r0 to r1 and columns c0 to c1, all included.
  void add(std::size_t r0, std::size_t r1, std::size_t c0, std::size_t c1) {
    counts_[r0 * columns_ + c0] += 1;
    counts_[r0 * columns_ + c1 + 1] -= 1;
    counts_[(r1 + 1) * columns_ + c0] -= 1;
    counts_[(r1 + 1) * columns_ + c1 + 1] += 1;
  }

  void sum() {
    const std::size_t rows = counts_.size() / columns_;
    for (std::size_t r = 0; r < rows; ++r) {
      for (std::size_t c = 1; c < columns_; ++c) counts_[r * columns_ + c] += counts_[r * columns_ + c - 1];
    }
    for (std::size_t r = 1; r < rows; ++r) {
      for (std::size_t c = 0; c < columns_; ++c) counts_[r * columns_ + c] += counts_[(r - 1) * columns_ + c];
    }
  }

  bool covered(std::size_t r, std::size_t c) const { return counts_[r * columns_ + c] > 0; }

 private:
  std::size_t columns_;
  std::vector<std::int32_t> counts_;
};

// The places of the lines strictly between low and high: [first, last], empty when first > last.
std::pair<std::ptrdiff_t, std::ptrdiff_t> lines_within(const std::vector<double>& lines, double low, double high) {
  const auto first = std::upper_bound(lines.begin(), lines.end(), low) - lines.begin();
  const auto last = std::lower_bound(lines.begin(), lines.end(), high) - lines.begin() - 1;
  return {first, last};
}

// The places of the stretches between neighbouring lines that share more than a point with the
// open span (low, high): [first, last].
std::pair<std::ptrdiff_t, std::ptrdiff_t> stretches_over(const std::vector<double>& lines, double low, double high) {
  const auto first = std::max<std::ptrdiff_t>(std::upper_bound(lines.begin(), lines.end(), low) - lines.begin() - 1, 0);
  const auto last = std::min<std::ptrdiff_t>(std::lower_bound(lines.begin(), lines.end(), high) - lines.begin() - 1,
                                             static_cast<std::ptrdiff_t>(lines.size()) - 2);
  return {first, last};
}

// Directions: 0 towards growing x, 1 falling x, 2 growing y, 3 falling y; d ^ 1 is d turned back.
int direction_of(Point heading) {
  if (std::fabs(heading.x) >= std::fabs(heading.y)) return heading.x >= 0 ? 0 : 1;
  return heading.y >= 0 ? 2 : 3;
}

bool has_heading(const WayEnd& end) { return end.heading.x != 0 || end.heading.y != 0; }

// A queue of the search's keys, the least first. A key is an estimate (a float's bits) above a
// state; the estimates taken out never fall (but for a rounding), so the keys wait in buckets of
// estimates `width` wide and only the bucket being taken from is kept in order, as a heap: a key
// below it joins that heap, where it is the least. The keys come out in their exact order.
class EstimateQueue {
 public:
  // `lowest`: the first key's estimate, where the first bucket starts (a lower one joins it);
  // `expected`: about how many keys will be pushed.
  EstimateQueue(double width, float lowest, std::size_t expected)
      : per_bucket_(1 / width), base_(static_cast<double>(lowest) * per_bucket_) {
    pool_.reserve(expected);
    heads_.reserve(expected);
  }

  bool empty() const { return waiting_ == 0; }

  void push(std::uint64_t key) {
    ++waiting_;
    const std::size_t b = bucket_of(key);
    if (b <= current_) {
      heap_.push_back(key);
      std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
      return;
    }
    if (b >= heads_.size()) heads_.resize(b + 1, kEnd);
    pool_.push_back({key, heads_[b]});
    heads_[b] = static_cast<std::uint32_t>(pool_.size() - 1);
  }

  std::uint64_t pop() {
    --waiting_;
    while (heap_.empty()) {
      ++current_;
      if (current_ < heads_.size()) {
        for (std::uint32_t at = heads_[current_]; at != kEnd; at = pool_[at].next) heap_.push_back(pool_[at].key);
      }
      std::make_heap(heap_.begin(), heap_.end(), std::greater<>());
    }
    std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
    const std::uint64_t key = heap_.back();
    heap_.pop_back();
    return key;
  }

 private:
  static constexpr std::uint32_t kEnd = std::numeric_limits<std::uint32_t>::max();
  static constexpr double kMostBuckets = 1 << 16;
  struct Waiting {
    std::uint64_t key;
    std::uint32_t next;
  };

  std::size_t bucket_of(std::uint64_t key) const {
    float estimate = 0;
    const auto bits = static_cast<std::uint32_t>(key >> 32);
    std::memcpy(&estimate, &bits, sizeof estimate);
    const double b = static_cast<double>(estimate) * per_bucket_ - base_;
    return b >= 1 ? static_cast<std::size_t>(std::min(b, kMostBuckets)) : 0;
  }

  double per_bucket_;
  double base_;
  std::size_t current_ = 0;
  std::size_t waiting_ = 0;
  std::vector<std::uint64_t> heap_;
  std::vector<std::uint32_t> heads_;
  std::vector<Waiting> pool_;
};

// The search within one window; nothing when the window has too many lines or holds no way.
std::optional<std::vector<Point>> search(const std::vector<LabelBox>& boxes, std::size_t walls_from,
                                         const WayRuns& runs, std::size_t own, const WayEnd& from,
                                         const WayEnd& to, const ClearWaySettings& s, const LabelBox& window,
                                         WayBudget& budget, bool& too_large) {
  const double room = s.room;
  std::vector<const LabelBox*> near;
  for (const LabelBox& b : boxes) {
    if (boxes_meet(b, window, 0)) near.push_back(&b);
  }
  // The lines: outside each side, the middles of narrow gaps between a side and the next box's
  // facing side, and the window's sides.
  std::vector<double> xs_other, ys_other;
  std::vector<std::pair<double, int>> x_sides, y_sides;  // (place, 0 for a far side, 1 for a near side)
  auto inside_window_x = [&](double x) { return x >= window.left && x <= window.right; };
  auto inside_window_y = [&](double y) { return y >= window.top && y <= window.bottom; };
  // Whether another route runs along the line at `at` within the window: upright runs for a
  // line of x, level ones for a line of y.
  auto taken = [&](double at, bool upright) {
    const std::vector<WayRun>& list = upright ? runs.upright() : runs.level();
    auto run = std::lower_bound(list.begin(), list.end(), at - kAlongsideReach, [upright](const WayRun& r, double v) {
      return (upright ? r.a.x : r.a.y) <= v;
    });
    for (; run != list.end() && (upright ? run->a.x : run->a.y) < at + kAlongsideReach; ++run) {
      if (run->route == own) continue;
      if (upright ? run->b.y >= window.top && run->a.y <= window.bottom
                  : run->b.x >= window.left && run->a.x <= window.right) {
        return true;
      }
    }
    return false;
  };
  for (const LabelBox* b : near) {
    // A side's first line, and where another route runs on it beside a wall, a second further out.
    const bool wall = static_cast<std::size_t>(b - boxes.data()) >= walls_from;
    for (const auto& [x, out] : {std::pair{b->left - room, -1.0}, std::pair{b->right + room, 1.0}}) {
      if (!inside_window_x(x)) continue;
      xs_other.push_back(x);
      if (wall && taken(x, true) && inside_window_x(x + out * s.track)) xs_other.push_back(x + out * s.track);
    }
    for (const auto& [y, out] : {std::pair{b->top - room, -1.0}, std::pair{b->bottom + room, 1.0}}) {
      if (!inside_window_y(y)) continue;
      ys_other.push_back(y);
      if (wall && taken(y, false) && inside_window_y(y + out * s.track)) ys_other.push_back(y + out * s.track);
    }
    x_sides.push_back({b->left, 1});
    x_sides.push_back({b->right, 0});
    y_sides.push_back({b->top, 1});
    y_sides.push_back({b->bottom, 0});
  }
  auto gaps = [&](std::vector<std::pair<double, int>>& sides, std::vector<double>& lines, bool along_x) {
    std::sort(sides.begin(), sides.end());
    for (std::size_t i = 0; i + 1 < sides.size(); ++i) {
      const double gap = sides[i + 1].first - sides[i].first;
      if (sides[i].second == 0 && sides[i + 1].second == 1 && gap > 2 && gap < 2 * room) {
        const double middle = (sides[i].first + sides[i + 1].first) / 2;
        if (along_x ? inside_window_x(middle) : inside_window_y(middle)) lines.push_back(middle);
      }
    }
  };
  gaps(x_sides, xs_other, true);
  gaps(y_sides, ys_other, false);
  xs_other.push_back(window.left);
  xs_other.push_back(window.right);
  ys_other.push_back(window.top);
  ys_other.push_back(window.bottom);
  const std::vector<double> xs = settled({from.at.x, to.at.x}, std::move(xs_other));
  const std::vector<double> ys = settled({from.at.y, to.at.y}, std::move(ys_other));
  const std::size_t nx = xs.size(), ny = ys.size();
  if (nx > s.most_lines || ny > s.most_lines) {
    too_large = true;
    return std::nullopt;
  }
  const std::size_t cells = nx * ny;
  if (budget.left < cells) {
    too_large = true;
    return std::nullopt;
  }
  budget.left -= cells;

  // Which stretches between neighbouring lines a box blocks, and which run along another route:
  // level stretches by row (y) and place along it, upright ones by column (x) and place along it.
  CoverCounts level_blocked(ny, nx - 1), upright_blocked(nx, ny - 1);
  CoverCounts level_along(ny, nx - 1), upright_along(nx, ny - 1);
  for (const LabelBox* b : near) {
    const double l = b->left + 1, t = b->top + 1, r = b->right - 1, d = b->bottom - 1;
    if (!(l < r && t < d)) continue;
    const auto [k0, k1] = lines_within(ys, t, d);
    const auto [a0, a1] = stretches_over(xs, l, r);
    if (k0 <= k1 && a0 <= a1) level_blocked.add(k0, k1, a0, a1);
    const auto [c0, c1] = lines_within(xs, l, r);
    const auto [e0, e1] = stretches_over(ys, t, d);
    if (c0 <= c1 && e0 <= e1) upright_blocked.add(c0, c1, e0, e1);
  }
  auto add_along = [&](Point p, Point q) {
    if (std::fabs(p.y - q.y) < 1e-6) {
      const auto [k0, k1] = lines_within(ys, p.y - kAlongsideReach, p.y + kAlongsideReach);
      const auto [a0, a1] = stretches_over(xs, std::min(p.x, q.x), std::max(p.x, q.x));
      if (k0 <= k1 && a0 <= a1) level_along.add(k0, k1, a0, a1);
    } else if (std::fabs(p.x - q.x) < 1e-6) {
      const auto [c0, c1] = lines_within(xs, p.x - kAlongsideReach, p.x + kAlongsideReach);
      const auto [e0, e1] = stretches_over(ys, std::min(p.y, q.y), std::max(p.y, q.y));
      if (c0 <= c1 && e0 <= e1) upright_along.add(c0, c1, e0, e1);
    }
  };
  // The other routes' runs near each line: found by halving, line by line.
  for (std::size_t k = 0; k < ny; ++k) {
    const std::vector<WayRun>& level = runs.level();
    auto run = std::lower_bound(level.begin(), level.end(), ys[k] - kAlongsideReach,
                                [](const WayRun& r, double y) { return r.a.y <= y; });
    for (; run != level.end() && run->a.y < ys[k] + kAlongsideReach; ++run) {
      if (run->route == own || run->b.x < window.left || run->a.x > window.right) continue;
      const auto [a0, a1] = stretches_over(xs, run->a.x, run->b.x);
      if (a0 <= a1) level_along.add(k, k, a0, a1);
    }
  }
  for (std::size_t a = 0; a < nx; ++a) {
    const std::vector<WayRun>& upright = runs.upright();
    auto run = std::lower_bound(upright.begin(), upright.end(), xs[a] - kAlongsideReach,
                                [](const WayRun& r, double x) { return r.a.x <= x; });
    for (; run != upright.end() && run->a.x < xs[a] + kAlongsideReach; ++run) {
      if (run->route == own || run->b.y < window.top || run->a.y > window.bottom) continue;
      const auto [e0, e1] = stretches_over(ys, run->a.y, run->b.y);
      if (e0 <= e1) upright_along.add(a, a, e0, e1);
    }
  }
  // A box's sides count as runs too: the way keeps off them as off another route's line.
  for (const LabelBox* b : near) {
    add_along({b->left, b->top}, {b->right, b->top});
    add_along({b->left, b->bottom}, {b->right, b->bottom});
    add_along({b->left, b->top}, {b->left, b->bottom});
    add_along({b->right, b->top}, {b->right, b->bottom});
  }
  level_blocked.sum();
  upright_blocked.sum();
  level_along.sum();
  upright_along.sum();

  auto place_of = [](const std::vector<double>& lines, double v) {
    return static_cast<std::size_t>(std::lower_bound(lines.begin(), lines.end(), v) - lines.begin());
  };
  const std::size_t start = place_of(ys, from.at.y) * nx + place_of(xs, from.at.x);
  const std::size_t goal = place_of(ys, to.at.y) * nx + place_of(xs, to.at.x);
  const int start_heading = has_heading(from) ? direction_of(from.heading) : -1;
  const int goal_heading = has_heading(to) ? direction_of(to.heading) : -1;

  // Each place's moves, read once: bit d set where the stretch in direction d is open, bit 4 + d
  // where it runs along another route or a box's side.
  std::vector<std::uint8_t> moves(cells, 0);
  for (std::size_t k = 0; k < ny; ++k) {
    for (std::size_t a = 0; a < nx; ++a) {
      std::uint8_t m = 0;
      if (a + 1 < nx && !level_blocked.covered(k, a)) m |= 1 | (level_along.covered(k, a) ? 16 : 0);
      if (a > 0 && !level_blocked.covered(k, a - 1)) m |= 2 | (level_along.covered(k, a - 1) ? 32 : 0);
      if (k + 1 < ny && !upright_blocked.covered(a, k)) m |= 4 | (upright_along.covered(a, k) ? 64 : 0);
      if (k > 0 && !upright_blocked.covered(a, k - 1)) m |= 8 | (upright_along.covered(a, k - 1) ? 128 : 0);
      moves[k * nx + a] = m;
    }
  }
  // The way leaves the start in its direction, never back; a strict start only in its direction.
  if (start_heading >= 0) {
    moves[start] &= static_cast<std::uint8_t>(~(1u << (start_heading ^ 1)));
    if (from.strict) moves[start] &= static_cast<std::uint8_t>((1u << start_heading) | 0xF0u);
  }
  // The estimate's parts, by column and by row.
  std::vector<double> to_x(nx), to_y(ny);
  for (std::size_t a = 0; a < nx; ++a) to_x[a] = std::fabs(xs[a] - to.at.x);
  for (std::size_t k = 0; k < ny; ++k) to_y[k] = std::fabs(ys[k] - to.at.y);
  const double along_factor = 1 + s.alongside;

  // The best way found to each (place, whether it was reached on a level or an upright
  // stretch), nearest to the goal by the estimate first: a turn back never shortens a way, so the
  // direction along the stretch need not be kept. The queue's keys are the estimate (a float's
  // bits, which order as its values do for values of at least 0) above the state.
  constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  std::vector<double> cost(cells * 2, kUnreached);
  std::vector<std::uint32_t> came(cells * 2, kNone);
  std::vector<char> done(cells * 2, 0);
  // Buckets of about a thousandth of the window's half round: a few keys each.
  EstimateQueue queue(std::max(0.25, (window.right - window.left + window.bottom - window.top) / 1024),
                      static_cast<float>(to_x[start % nx] + to_y[start / nx]), cells * 2);
  auto push = [&](double f, std::size_t state) {
    const float key = static_cast<float>(f);
    std::uint32_t bits = 0;
    std::memcpy(&bits, &key, sizeof bits);
    queue.push(static_cast<std::uint64_t>(bits) << 32 | static_cast<std::uint32_t>(state));
  };
  for (std::size_t o = 0; o < 2; ++o) {
    if (start_heading >= 0 && o != static_cast<std::size_t>(start_heading / 2)) continue;
    cost[start * 2 + o] = 0;
    push(to_x[start % nx] + to_y[start / nx], start * 2 + o);
  }
  std::uint32_t reached = kNone;
  std::size_t popped = 0;
  while (!queue.empty()) {
    const std::size_t state = static_cast<std::uint32_t>(queue.pop());
    if (done[state]) continue;
    done[state] = 1;
    ++popped;
    const std::size_t v = state / 2;
    const std::size_t o = state % 2;
    if (v == goal) {
      reached = static_cast<std::uint32_t>(state);
      break;
    }
    const std::size_t a = v % nx, k = v / nx;
    const double here = cost[state];
    const unsigned m = moves[v];
    for (int next = 0; next < 4; ++next) {
      if (!(m >> next & 1u)) continue;
      std::size_t w = 0;
      double length = 0;
      switch (next) {
        case 0: w = v + 1, length = xs[a + 1] - xs[a]; break;
        case 1: w = v - 1, length = xs[a] - xs[a - 1]; break;
        case 2: w = v + nx, length = ys[k + 1] - ys[k]; break;
        default: w = v - nx, length = ys[k] - ys[k - 1]; break;
      }
      const std::size_t turned = static_cast<std::size_t>(next / 2);
      double step = length * (m >> (4 + next) & 1u ? along_factor : 1) + (turned != o ? s.turn : 0);
      if (w == goal && goal_heading >= 0) {
        if (next == (goal_heading ^ 1) || (to.strict && next != goal_heading)) continue;
        if (next != goal_heading) step += s.turn;
      }
      const std::size_t into = w * 2 + turned;
      if (!done[into] && here + step < cost[into]) {
        cost[into] = here + step;
        came[into] = static_cast<std::uint32_t>(state);
        push(cost[into] + (to_x[w % nx] + to_y[w / nx]), into);
      }
    }
  }
  budget.left -= std::min(budget.left, popped);
  if (reached == kNone) return std::nullopt;
  // Back from the goal, keeping the places where the way turns.
  std::vector<Point> corners;
  auto point_of = [&](std::size_t v) { return Point{xs[v % nx], ys[v / nx]}; };
  corners.push_back(to.at);
  std::uint32_t at = reached;
  while (came[at] != kNone) {
    const std::uint32_t before = came[at];
    if (before % 2 != at % 2 && before / 2 != start) corners.push_back(point_of(before / 2));
    at = before;
  }
  corners.push_back(from.at);
  std::reverse(corners.begin(), corners.end());
  return corners;
}

}  // namespace

void WayRuns::add(const std::vector<Point>& points, std::size_t route) {
  for (std::size_t k = 0; k + 1 < points.size(); ++k) {
    const Point p = points[k], q = points[k + 1];
    const WayRun run{{std::min(p.x, q.x), std::min(p.y, q.y)}, {std::max(p.x, q.x), std::max(p.y, q.y)}, route};
    // Nearly level or upright counts: a layered route's runs slant by a fraction of a unit.
    const double dx = std::fabs(p.x - q.x), dy = std::fabs(p.y - q.y);
    if (dy <= kSlant && dx > dy) {
      level_.push_back(run);
    } else if (dx <= kSlant && dy > dx) {
      upright_.push_back(run);
    }
  }
}

void WayRuns::reserve(std::size_t segments) {
  level_.reserve(level_.size() + segments);
  upright_.reserve(upright_.size() + segments);
}

void WayRuns::settle() {
  auto sort_in = [](std::vector<WayRun>& runs, std::size_t& sorted, auto by) {
    const auto middle = runs.begin() + static_cast<std::ptrdiff_t>(sorted);
    std::sort(middle, runs.end(), by);
    std::inplace_merge(runs.begin(), middle, runs.end(), by);
    sorted = runs.size();
  };
  sort_in(level_, level_sorted_, [](const WayRun& p, const WayRun& q) { return p.a.y < q.a.y; });
  sort_in(upright_, upright_sorted_, [](const WayRun& p, const WayRun& q) { return p.a.x < q.a.x; });
}

void WayRuns::remove(std::size_t route) {
  auto of_route = [route](const WayRun& run) { return run.route == route; };
  level_.erase(std::remove_if(level_.begin(), level_.end(), of_route), level_.end());
  upright_.erase(std::remove_if(upright_.begin(), upright_.end(), of_route), upright_.end());
  level_sorted_ = std::min(level_sorted_, level_.size());
  upright_sorted_ = std::min(upright_sorted_, upright_.size());
}

std::optional<std::vector<Point>> clear_way(const std::vector<LabelBox>& boxes, std::size_t walls_from,
                                            const WayRuns& runs, std::size_t own, const LabelBox& around,
                                            const WayEnd& from, const WayEnd& to, const ClearWaySettings& settings,
                                            WayBudget& budget) {
  if (!std::isfinite(from.at.x) || !std::isfinite(from.at.y) || !std::isfinite(to.at.x) || !std::isfinite(to.at.y)) {
    return std::nullopt;
  }
  auto joined = [](const LabelBox& a, const LabelBox& b) {
    return LabelBox{std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
                    std::max(a.bottom, b.bottom)};
  };
  LabelBox ends{std::min(from.at.x, to.at.x), std::min(from.at.y, to.at.y), std::max(from.at.x, to.at.x),
                std::max(from.at.y, to.at.y)};
  if (std::isfinite(around.left) && std::isfinite(around.top) && std::isfinite(around.right) &&
      std::isfinite(around.bottom)) {
    ends = joined(ends, around);
  }
  // Everything the way could have to go round, and a ring of lines outside it all.
  LabelBox all = ends;
  for (const LabelBox& b : boxes) {
    if (!std::isfinite(b.left) || !std::isfinite(b.top) || !std::isfinite(b.right) || !std::isfinite(b.bottom)) {
      return std::nullopt;
    }
    all = joined(all, b);
  }
  const double outer = 2 * settings.room;
  all = {all.left - outer, all.top - outer, all.right + outer, all.bottom + outer};
  for (double reach = 3 * settings.room;; reach *= 4) {
    const LabelBox window{std::max(all.left, ends.left - reach), std::max(all.top, ends.top - reach),
                          std::min(all.right, ends.right + reach), std::min(all.bottom, ends.bottom + reach)};
    bool too_large = false;
    if (auto way = search(boxes, walls_from, runs, own, from, to, settings, window, budget, too_large)) return way;
    const bool whole = window.left <= all.left && window.top <= all.top && window.right >= all.right &&
                       window.bottom >= all.bottom;
    if (too_large || whole) return std::nullopt;
  }
}

}  // namespace orvex::diagram
