#include "diagram/structural/relation_lines.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <set>
#include <tuple>

#include "diagram/layout_model.h"

namespace orvex::diagram::structural {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kSame = 0.01;   // coordinates closer than this lie on one track
constexpr double kTouch = 1;     // runs on one track whose extents come this close meet
constexpr double kLeast = 2;     // the least length an inner run keeps
constexpr double kBoxRoom = 4;   // between a moved run and a box or a label
constexpr double kLeastSpacing = 3;

bool level(XY a, XY b) { return std::fabs(a.y - b.y) < kSame && std::fabs(a.x - b.x) >= kSame; }
bool upright(XY a, XY b) { return std::fabs(a.x - b.x) < kSame && std::fabs(a.y - b.y) >= kSame; }

bool segment_enters(const LabelBox& box, XY a, XY b, double clearance) {
  return segment_enters_box(Point{a.x, a.y}, Point{b.x, b.y}, box.left - clearance, box.top - clearance,
                            box.right + clearance, box.bottom + clearance);
}

// Drops repeated points and the points between two runs that go on in one direction; the first
// and the last point stay.
void simplify(std::vector<XY>& points) {
  if (points.size() < 3) return;
  std::vector<XY> out;
  out.reserve(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    const XY p = points[i];
    if (!out.empty() && std::fabs(p.x - out.back().x) < kSame && std::fabs(p.y - out.back().y) < kSame) {
      if (i + 1 == points.size()) out.back() = p;
      continue;
    }
    if (out.size() >= 2) {
      const XY a = out[out.size() - 2], b = out.back();
      const bool on = (level(a, b) && level(b, p) && (b.x - a.x) * (p.x - b.x) > 0) ||
                      (upright(a, b) && upright(b, p) && (b.y - a.y) * (p.y - b.y) > 0);
      if (on) {
        out.back() = p;
        continue;
      }
    }
    out.push_back(p);
  }
  if (out.size() >= 2) points = std::move(out);
}

// Whether a line goes back over itself: a run followed by one along the same track the other way.
bool doubles_back(const std::vector<XY>& points) {
  for (std::size_t k = 0; k + 2 < points.size(); ++k) {
    const XY a = points[k], b = points[k + 1], c = points[k + 2];
    if ((level(a, b) && level(b, c) && (b.x - a.x) * (c.x - b.x) < 0) ||
        (upright(a, b) && upright(b, c) && (b.y - a.y) * (c.y - b.y) < 0)) {
      return true;
    }
  }
  return false;
}

bool enters_any(const std::vector<LabelBox>& boxes, XY a, XY b) {
  return std::any_of(boxes.begin(), boxes.end(), [&](const LabelBox& box) { return segment_enters(box, a, b, -1); });
}

// Whether a line changed from `before` to `after` enters no box that it kept out of before and
// goes nowhere back over itself.
bool still_sound(const std::vector<XY>& before, const std::vector<XY>& after, const std::vector<LabelBox>& boxes) {
  if (doubles_back(after)) return false;
  auto enters = [](const std::vector<XY>& p, const LabelBox& box) {
    for (std::size_t k = 0; k + 1 < p.size(); ++k) {
      if (segment_enters(box, p[k], p[k + 1], -1)) return true;
    }
    return false;
  };
  // Only a segment the change made can enter a box the line kept out of before: the boxes within
  // reach of those are the ones to look at.
  LabelBox reach{kInf, kInf, -kInf, -kInf};
  for (std::size_t k = 0; k + 1 < after.size(); ++k) {
    bool kept = false;
    for (std::size_t j = 0; j + 1 < before.size() && !kept; ++j) kept = before[j] == after[k] && before[j + 1] == after[k + 1];
    if (kept) continue;
    for (const XY& p : {after[k], after[k + 1]}) {
      reach = {std::min(reach.left, p.x), std::min(reach.top, p.y), std::max(reach.right, p.x), std::max(reach.bottom, p.y)};
    }
  }
  if (reach.left > reach.right) return true;
  return std::none_of(boxes.begin(), boxes.end(), [&](const LabelBox& box) {
    return boxes_meet(box, reach, 1) && enters(after, box) && !enters(before, box);
  });
}

// Takes out the hairpins of a line: a run, a short step across and a run back the other way,
// which draw a line beside itself. The run before the hairpin's first turn moves to the track of
// the run back (or that run's far end to the first run's track, at the line's start), where the
// line then enters no box.
void straighten_hairpins(std::vector<XY>& points, const std::vector<LabelBox>& boxes, double spacing) {
  for (std::size_t k = 1; k + 2 < points.size();) {
    const XY a = points[k - 1], b = points[k], c = points[k + 1], d = points[k + 2];
    const bool down_back = upright(a, b) && level(b, c) && upright(c, d) && (b.y - a.y) * (d.y - c.y) < 0 &&
                           std::fabs(c.x - b.x) < spacing;
    const bool across_back = level(a, b) && upright(b, c) && level(c, d) && (b.x - a.x) * (d.x - c.x) < 0 &&
                             std::fabs(c.y - b.y) < spacing;
    if (!down_back && !across_back) {
      ++k;
      continue;
    }
    std::vector<XY> tried = points;
    if (k - 1 >= 1) {
      // The point before the hairpin takes the run back's track; the two turns go.
      (down_back ? tried[k - 1].x : tried[k - 1].y) = down_back ? c.x : c.y;
      tried.erase(tried.begin() + static_cast<std::ptrdiff_t>(k), tried.begin() + static_cast<std::ptrdiff_t>(k) + 2);
    } else if (k + 2 < points.size() - 1) {
      (down_back ? tried[k + 2].x : tried[k + 2].y) = down_back ? b.x : b.y;
      tried.erase(tried.begin() + static_cast<std::ptrdiff_t>(k), tried.begin() + static_cast<std::ptrdiff_t>(k) + 2);
    } else {
      ++k;
      continue;
    }
    if (!still_sound(points, tried, boxes)) {
      ++k;
      continue;
    }
    points = std::move(tried);
    simplify(points);
    k = 1;
  }
}

// Replaces each slanting inner segment by level and upright runs: on from the segment before it
// in that one's direction and into the segment after it in that one's, where that enters no box.
void make_square(std::vector<XY>& points, const std::vector<LabelBox>& boxes) {
  for (std::size_t k = 1; k + 2 < points.size(); ++k) {
    const XY a = points[k], b = points[k + 1];
    if (std::fabs(a.x - b.x) < kSame || std::fabs(a.y - b.y) < kSame) continue;
    const XY before = points[k - 1], after = points[k + 2];
    const bool down_first = std::fabs(a.x - before.x) < std::fabs(a.y - before.y);
    const bool down_last = std::fabs(after.x - b.x) < std::fabs(after.y - b.y);
    const double mx = (a.x + b.x) / 2, my = (a.y + b.y) / 2;
    const std::vector<XY> down_across_down{{a.x, my}, {b.x, my}}, across_down_across{{mx, a.y}, {mx, b.y}};
    const std::vector<XY> down_across{{a.x, b.y}}, across_down{{b.x, a.y}};
    std::array<const std::vector<XY>*, 4> tries{};
    if (down_first && down_last) tries = {&down_across_down, &down_across, &across_down, &across_down_across};
    if (down_first && !down_last) tries = {&down_across, &down_across_down, &across_down_across, &across_down};
    if (!down_first && down_last) tries = {&across_down, &across_down_across, &down_across_down, &down_across};
    if (!down_first && !down_last) tries = {&across_down_across, &across_down, &down_across, &down_across_down};
    for (const std::vector<XY>* between : tries) {
      std::vector<XY> piece{before, a};
      piece.insert(piece.end(), between->begin(), between->end());
      piece.push_back(b);
      piece.push_back(after);
      bool clear = !doubles_back(piece);
      for (std::size_t q = 1; clear && q + 2 < piece.size(); ++q) clear = !enters_any(boxes, piece[q], piece[q + 1]);
      if (!clear) continue;
      points.insert(points.begin() + static_cast<std::ptrdiff_t>(k) + 1, between->begin(), between->end());
      k += between->size();
      break;
    }
  }
}

// One level or upright run of a line: from points[k] to points[k + 1].
struct Run {
  std::size_t line = 0;
  std::size_t k = 0;
  double at = 0;    // its track: the y of a level run, the x of an upright one
  double from = 0;  // its extent along the track
  double to = 0;
  bool movable = false;
  double lo = -kInf;  // how far it may move along the other axis
  double hi = kInf;
  double free_lo = -kInf;  // the same, where it need not keep out of the other lines' labels
  double free_hi = kInf;
  int from_turn = 0;  // which way the line goes on from each end, across the track (-1, 0, 1)
  int to_turn = 0;
};

class Separator {
 public:
  Separator(std::vector<SeparableLine>& lines, const std::vector<LabelBox>& boxes, double spacing)
      : lines_(lines), boxes_(boxes), spacing_(spacing) {
    for (const bool level_runs : {false, true}) {
      LabelOrder& order = label_order_[level_runs ? 1 : 0];
      if (!level_runs) {
        for (std::size_t i = 0; i < lines_.size(); ++i) {
          if (lines_[i].label) kept_off_.push_back({*lines_[i].label, i});
          for (const LabelBox& mark : lines_[i].marks) {
            kept_off_.push_back({mark, i});
            marks_.push_back({mark, i});
          }
        }
      }
      for (std::size_t k = 0; k < kept_off_.size(); ++k) {
        const LabelBox& box = kept_off_[k].first;
        order.by_far.push_back({level_runs ? box.bottom : box.right, k});
        order.by_near.push_back({level_runs ? box.top : box.left, k});
      }
      std::sort(order.by_far.begin(), order.by_far.end());
      std::sort(order.by_near.begin(), order.by_near.end());
    }
  }

  void run() {
    // A line that needs no change keeps its points as they were, repeated and straight-on ones
    // too.
    std::vector<std::vector<XY>> given;
    for (const SeparableLine& line : lines_) given.push_back(line.points ? *line.points : std::vector<XY>{});
    for (SeparableLine& line : lines_) {
      if (!line.points || line.points->size() < 2) continue;
      simplify(*line.points);
      make_square(*line.points, boxes_);
      simplify(*line.points);
      straighten_hairpins(*line.points, boxes_, spacing_);
    }
    // Runs on one track move apart first; then, where that found no room, together with the
    // runs a track away, which can make room for them.
    auto separate_all = [&] {
      for (int round = 0; round < 3; ++round) {
        bool moved = false;
        for (const double reach : {spacing_ - kSame, 1.5 * spacing_}) {
          for (const bool level_runs : {true, false}) moved = separate(level_runs, reach) || moved;
        }
        if (!moved) break;
      }
    };
    separate_all();
    bool split = false;
    for (const bool level_runs : {true, false}) split = split_shared_ends(level_runs) || split;
    if (split) separate_all();
    for (const bool level_runs : {true, false}) clear_marks(level_runs);
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (!lines_[i].points) continue;
      std::vector<XY> plain = given[i];
      simplify(plain);
      if (plain == *lines_[i].points) *lines_[i].points = given[i];
    }
  }

 private:
  double track(XY p, bool level_runs) const { return level_runs ? p.y : p.x; }
  double along(XY p, bool level_runs) const { return level_runs ? p.x : p.y; }

  double live_track(const Run& run, bool level_runs) const {
    return track((*lines_[run.line].points)[run.k], level_runs);
  }

  std::vector<Run> runs_of(bool level_runs) const {
    std::vector<Run> runs;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (!lines_[i].points) continue;
      const std::vector<XY>& p = *lines_[i].points;
      const std::size_t n = p.size();
      for (std::size_t k = 0; k + 1 < n; ++k) {
        if (!(level_runs ? level(p[k], p[k + 1]) : upright(p[k], p[k + 1]))) continue;
        Run run;
        run.line = i;
        run.k = k;
        run.at = track(p[k], level_runs);
        const bool forward = along(p[k + 1], level_runs) > along(p[k], level_runs);
        run.from = std::min(along(p[k], level_runs), along(p[k + 1], level_runs));
        run.to = std::max(along(p[k], level_runs), along(p[k + 1], level_runs));
        auto turn = [&](std::size_t neighbour) {
          const double d = track(p[neighbour], level_runs) - run.at;
          return d > kSame ? 1 : d < -kSame ? -1 : 0;
        };
        const int before = k >= 1 ? turn(k - 1) : 0, after = k + 2 < n ? turn(k + 2) : 0;
        run.from_turn = forward ? before : after;
        run.to_turn = forward ? after : before;
        run.movable = k >= 1 && k + 2 < n && before != 0 && after != 0 &&
                      !(level_runs ? level(p[k - 1], p[k]) : upright(p[k - 1], p[k])) &&
                      !(level_runs ? level(p[k + 1], p[k + 2]) : upright(p[k + 1], p[k + 2]));
        runs.push_back(run);
      }
    }
    return runs;
  }

  // Where a movable run may go: its turns keep their directions and lengths, and it keeps out of
  // the boxes and of the other lines' labels beside it.
  void bound(Run& run, bool level_runs) const {
    run.lo = -kInf;
    run.hi = kInf;
    if (!run.movable) {
      run.lo = run.hi = run.free_lo = run.free_hi = run.at;
      return;
    }
    const SeparableLine& line = lines_[run.line];
    const std::vector<XY>& p = *line.points;
    const std::size_t n = p.size();
    auto same_way = [&](std::size_t a, std::size_t b) {
      const bool along_track = level_runs ? level(p[a], p[b]) : upright(p[a], p[b]);
      return along_track && (along(p[b], level_runs) - along(p[a], level_runs)) *
                                    (along(p[run.k + 1], level_runs) - along(p[run.k], level_runs)) > 0;
    };
    // A turn keeps its direction and some length, or, where the line goes on beyond it the way the
    // run goes, may close up so that the two runs become one.
    auto keep_turn = [&](std::size_t neighbour, double least, bool may_close) {
      const double t = track(p[neighbour], level_runs);
      if (may_close) least = 0;
      if (t < run.at) run.lo = std::max(run.lo, t + least);
      if (t > run.at) run.hi = std::min(run.hi, t - least);
    };
    keep_turn(run.k - 1, run.k - 1 == 0 ? line.start_stub : kLeast, run.k >= 2 && same_way(run.k - 2, run.k - 1));
    keep_turn(run.k + 2, run.k + 2 == n - 1 ? line.end_stub : kLeast, run.k + 3 < n && same_way(run.k + 2, run.k + 3));
    auto keep_out = [&](const LabelBox& box, bool label) {
      const double a0 = level_runs ? box.left : box.top, a1 = level_runs ? box.right : box.bottom;
      const double t0 = level_runs ? box.top : box.left, t1 = level_runs ? box.bottom : box.right;
      if (a1 <= run.from - kBoxRoom || a0 >= run.to + kBoxRoom) return true;
      if (t1 <= run.at + kSame) {
        run.lo = std::max(run.lo, t1 + kBoxRoom);
      } else if (t0 >= run.at - kSame) {
        run.hi = std::min(run.hi, t0 - kBoxRoom);
      } else if (!label) {
        return false;  // it runs through the box: it stays
      }
      return true;
    };
    for (const LabelBox& box : boxes_) {
      if (!keep_out(box, false)) {
        run.lo = run.hi = run.free_lo = run.free_hi = run.at;
        return;
      }
    }
    run.lo = std::min(run.lo, run.at);
    run.hi = std::max(run.hi, run.at);
    // The other lines' labels are kept out of too, where that leaves the runs room (they move
    // along their lines afterwards, where a run cannot keep out of them).
    run.free_lo = run.lo;
    run.free_hi = run.hi;
    // Only the nearest label or mark on either side bounds the run: those below its track (their
    // far side at or before it), nearest first, and those above, nearest first.
    const LabelOrder& order = label_order_[level_runs ? 1 : 0];
    auto beside = [&](std::size_t k) {
      const auto& [box, owner] = kept_off_[k];
      const double a0 = level_runs ? box.left : box.top, a1 = level_runs ? box.right : box.bottom;
      return owner != run.line && a1 > run.from - kBoxRoom && a0 < run.to + kBoxRoom;
    };
    const auto below_end = std::upper_bound(order.by_far.begin(), order.by_far.end(), run.at + kSame,
                                            [](double v, const auto& e) { return v < e.first; });
    for (auto below = std::make_reverse_iterator(below_end); below != order.by_far.rend(); ++below) {
      if (!beside(below->second)) continue;
      run.lo = std::max(run.lo, below->first + kBoxRoom);
      break;
    }
    const auto above_begin = std::lower_bound(order.by_near.begin(), order.by_near.end(), run.at - kSame,
                                              [](const auto& e, double v) { return e.first < v; });
    for (auto above = above_begin; above != order.by_near.end(); ++above) {
      const LabelBox& box = kept_off_[above->second].first;
      if ((level_runs ? box.bottom : box.right) <= run.at + kSame || !beside(above->second)) continue;
      run.hi = std::min(run.hi, above->first - kBoxRoom);
      break;
    }
    run.lo = std::min(run.lo, run.at);
    run.hi = std::max(run.hi, run.at);
  }

  // +1 when a's track should come before b's (a smaller coordinate), -1 when after, 0 when the
  // ends say nothing: a line that turns off its track towards smaller coordinates within the other
  // run's extent (or where the other turns too) crosses that run, or runs along the other's turn,
  // unless its track comes first.
  static int prefer(const Run& a, const Run& b) {
    int votes = 0;
    auto vote = [&](int turn, int sign) {
      if (turn != 0) votes += turn < 0 ? sign : -sign;
    };
    auto within = [](double at, const Run& r) { return at > r.from - kTouch && at < r.to + kTouch; };
    if (within(a.from, b)) vote(a.from_turn, 1);
    if (within(a.to, b)) vote(a.to_turn, 1);
    if (within(b.from, a)) vote(b.from_turn, -1);
    if (within(b.to, a)) vote(b.to_turn, -1);
    return votes;
  }

  // Whether two runs need no room between them: both stay, or they are one line's runs joined
  // by a step across (which may close up).
  static bool need_no_room(const Run& a, const Run& b) {
    return (!a.movable && !b.movable) || (a.line == b.line && (a.k + 2 == b.k || b.k + 2 == a.k));
  }

  // The tracks of the ordered runs, `spacing` apart and as near where they were as their bounds
  // allow; nothing when the bounds do not allow it.
  static std::optional<std::vector<double>> tracks(const std::vector<const Run*>& order, double spacing, bool free) {
    const std::size_t m = order.size();
    // With z = track − the room needed before the run, the runs need z in order: pool the
    // neighbours out of order.
    std::vector<double> room(m, 0);
    for (std::size_t i = 1; i < m; ++i) room[i] = room[i - 1] + (need_no_room(*order[i - 1], *order[i]) ? 0 : spacing);
    std::vector<double> z(m);
    std::vector<std::pair<double, std::size_t>> blocks;  // (sum, count)
    for (std::size_t i = 0; i < m; ++i) {
      blocks.push_back({order[i]->at - room[i], 1});
      while (blocks.size() >= 2) {
        const auto [s1, c1] = blocks[blocks.size() - 2];
        const auto [s2, c2] = blocks.back();
        if (s1 / static_cast<double>(c1) <= s2 / static_cast<double>(c2)) break;
        blocks.pop_back();
        blocks.back() = {s1 + s2, c1 + c2};
      }
    }
    std::size_t i = 0;
    for (const auto& [sum, count] : blocks) {
      for (std::size_t c = 0; c < count; ++c) z[i++] = sum / static_cast<double>(count);
    }
    auto lo = [&](std::size_t j) { return (free ? order[j]->free_lo : order[j]->lo) - room[j]; };
    auto hi = [&](std::size_t j) { return (free ? order[j]->free_hi : order[j]->hi) - room[j]; };
    // Into the bounds: each pass pushes the runs after a run up to it and those before it down
    // to it, within their own bounds, until nothing moves.
    for (std::size_t j = 0; j < m; ++j) z[j] = std::clamp(z[j], lo(j), std::max(lo(j), hi(j)));
    for (std::size_t pass = 0; pass <= m; ++pass) {
      bool changed = false;
      for (std::size_t j = 1; j < m; ++j) {
        const double pushed = std::min(std::max(z[j], z[j - 1]), hi(j));
        changed = changed || pushed != z[j];
        z[j] = pushed;
      }
      for (std::size_t j = m - 1; j-- > 0;) {
        const double pushed = std::max(std::min(z[j], z[j + 1]), lo(j));
        changed = changed || pushed != z[j];
        z[j] = pushed;
      }
      if (!changed) break;
    }
    std::vector<double> out(m);
    for (std::size_t j = 0; j < m; ++j) {
      if (z[j] < lo(j) - 1e-6 || z[j] > hi(j) + 1e-6 || (j > 0 && z[j] < z[j - 1] - 1e-6)) return std::nullopt;
      out[j] = z[j] + room[j];
    }
    return out;
  }

  // Moves the runs of one direction apart: those within `reach` of each other, side by side,
  // move together.
  bool separate(bool level_runs, double reach) {
    std::vector<Run> runs = runs_of(level_runs);
    std::vector<std::size_t> by_track(runs.size());
    std::iota(by_track.begin(), by_track.end(), 0);
    std::sort(by_track.begin(), by_track.end(), [&](std::size_t a, std::size_t b) {
      if (runs[a].at != runs[b].at) return runs[a].at < runs[b].at;
      return a < b;
    });
    // Runs on one track, side by side, gathered into groups (a run joins every group it meets).
    std::vector<std::size_t> parent(runs.size());
    std::iota(parent.begin(), parent.end(), 0);
    auto root = [&](std::size_t i) {
      while (parent[i] != i) i = parent[i] = parent[parent[i]];
      return i;
    };
    for (std::size_t a = 0; a < by_track.size(); ++a) {
      const Run& r = runs[by_track[a]];
      for (std::size_t b = a + 1; b < by_track.size(); ++b) {
        const Run& s = runs[by_track[b]];
        if (s.at - r.at >= reach) break;
        if (!r.movable && !s.movable) continue;
        // Two runs of one line joined by a step across only touch where the step is.
        const bool joined = r.line == s.line && (r.k + 2 == s.k || s.k + 2 == r.k);
        const double touch = joined ? -kTouch : kTouch;
        if (r.from < s.to + touch && s.from < r.to + touch) parent[root(by_track[a])] = root(by_track[b]);
      }
    }
    std::vector<std::vector<std::size_t>> groups(runs.size());
    for (std::size_t i : by_track) groups[root(i)].push_back(i);

    // The runs in the order of their tracks as they now lie, kept so as runs move: a run's nearest
    // neighbour on either side (among those beside it along the track) is the one that bounds it.
    std::set<std::pair<double, std::size_t>> by_live;
    std::vector<double> filed(runs.size());
    std::vector<std::vector<std::size_t>> runs_of_line(lines_.size());
    for (std::size_t i = 0; i < runs.size(); ++i) {
      filed[i] = live_track(runs[i], level_runs);
      by_live.insert({filed[i], i});
      runs_of_line[runs[i].line].push_back(i);
    }
    auto refile = [&](std::size_t line) {
      for (const std::size_t i : runs_of_line[line]) {
        const double now = live_track(runs[i], level_runs);
        if (now == filed[i]) continue;
        by_live.erase({filed[i], i});
        filed[i] = now;
        by_live.insert({now, i});
      }
    };

    bool moved = false;
    std::vector<std::size_t> closed;  // the lines moved, whose steps that closed up go
    for (std::vector<std::size_t>& group : groups) {
      if (group.size() < 2) continue;
      // A wider group moves only where two of its runs still lie on one track side by side.
      if (reach > spacing_) {
        bool crowded = false;
        for (std::size_t a = 0; a < group.size() && !crowded; ++a) {
          for (std::size_t b = a + 1; b < group.size() && !crowded; ++b) {
            const Run& r = runs[group[a]];
            const Run& o = runs[group[b]];
            crowded = std::fabs(live_track(r, level_runs) - live_track(o, level_runs)) < kLeastSpacing &&
                      r.from < o.to && o.from < r.to && r.line != o.line;
          }
        }
        if (!crowded) continue;
      }
      // Bounds from the lines as they are now: an earlier group may have moved a neighbour, and
      // the runs of the other groups beside a run keep it off their tracks.
      for (std::size_t i : group) {
        Run& run = runs[i];
        run.at = live_track(run, level_runs);
        bound(run, level_runs);
      }
      for (std::size_t i : group) {
        Run& run = runs[i];
        if (!run.movable) continue;
        auto beside = [&](std::size_t o) {
          return root(o) != root(i) && runs[o].from < run.to + kTouch && run.from < runs[o].to + kTouch;
        };
        const auto split = by_live.upper_bound({run.at, std::numeric_limits<std::size_t>::max()});
        for (auto below = std::make_reverse_iterator(split); below != by_live.rend(); ++below) {
          if (!beside(below->second)) continue;
          run.lo = std::max(run.lo, std::min(run.at, below->first + kLeastSpacing));
          run.free_lo = std::max(run.free_lo, std::min(run.at, below->first + kLeastSpacing));
          break;
        }
        for (auto above = split; above != by_live.end(); ++above) {
          if (!beside(above->second)) continue;
          run.hi = std::min(run.hi, std::max(run.at, above->first - kLeastSpacing));
          run.free_hi = std::min(run.free_hi, std::max(run.at, above->first - kLeastSpacing));
          break;
        }
      }
      if (std::none_of(group.begin(), group.end(), [&](std::size_t i) { return runs[i].free_lo < runs[i].free_hi; })) {
        continue;
      }
      // The runs that stay take part once per track: two that stay on one track stay so.
      std::vector<const Run*> order;
      for (std::size_t i : group) {
        const Run& run = runs[i];
        const bool repeated = !run.movable && std::any_of(order.begin(), order.end(), [&](const Run* o) {
          return !o->movable && std::fabs(o->at - run.at) < kLeastSpacing;
        });
        if (!repeated) order.push_back(&run);
      }
      std::stable_sort(order.begin(), order.end(), [](const Run* a, const Run* b) { return a->at < b->at; });
      // The orders tried: as the runs' ends ask (a run that must stay on one side of another, by
      // their bounds, stays there), as they lie, and as their room lies.
      auto must_follow = [](const Run* a, const Run* b) { return a->free_lo > b->free_hi + kSame; };
      const std::vector<const Run*> plain = order;
      for (std::size_t pass = 0; pass < order.size(); ++pass) {
        for (std::size_t q = 0; q + 1 < order.size(); ++q) {
          if ((prefer(*order[q + 1], *order[q]) > 0 && !must_follow(order[q + 1], order[q])) ||
              must_follow(order[q], order[q + 1])) {
            std::swap(order[q], order[q + 1]);
          }
        }
      }
      std::vector<const Run*> by_room = plain;
      auto room_middle = [](const Run* r) {
        if (std::isfinite(r->free_lo) && std::isfinite(r->free_hi)) return (r->free_lo + r->free_hi) / 2;
        return std::isfinite(r->free_lo) ? std::max(r->at, r->free_lo) : std::min(r->at, r->free_hi);
      };
      std::stable_sort(by_room.begin(), by_room.end(),
                       [&](const Run* a, const Run* b) { return room_middle(a) < room_middle(b); });
      std::optional<std::vector<double>> placed;
      const std::array<const std::vector<const Run*>*, 3> orders{&order, &plain, &by_room};
      for (const bool free : {false, true}) {
        for (const std::vector<const Run*>* tried : orders) {
          for (const double spacing : {spacing_, spacing_ / 2, kLeastSpacing}) {
            if (spacing < kLeastSpacing || placed) continue;
            placed = tracks(*tried, spacing, free);
          }
          if (placed) {
            if (tried != &order) order = *tried;
            break;
          }
        }
        if (placed) break;
      }
      if (!placed) placed = shared_tracks(order);
      if (!placed) continue;
      // Move the runs, each line as a whole; a line the move would take into a box or back over
      // itself stays as it was.
      std::vector<std::pair<std::size_t, std::vector<XY>>> kept;
      for (std::size_t j = 0; j < order.size(); ++j) {
        const Run& run = *order[j];
        if (!run.movable || std::fabs((*placed)[j] - run.at) < kSame) continue;
        std::vector<XY>& p = *lines_[run.line].points;
        if (std::none_of(kept.begin(), kept.end(), [&](const auto& k) { return k.first == run.line; })) {
          kept.emplace_back(run.line, p);
        }
        for (const std::size_t q : {run.k, run.k + 1}) (level_runs ? p[q].y : p[q].x) = (*placed)[j];
      }
      for (const auto& [line, before] : kept) {
        std::vector<XY>& p = *lines_[line].points;
        if (!still_sound(before, p, boxes_)) {
          p = before;
          continue;
        }
        moved = true;
        closed.push_back(line);
        refile(line);
      }
    }
    for (std::size_t line : closed) simplify(*lines_[line].points);
    return moved;
  }

  // Where a group is too many for a track each, the runs that do not lie side by side share
  // tracks: each movable run takes the first track whose runs all end before it begins (a run
  // that stays has a track of its own), and each track keeps within the bounds of all its runs.
  // Answers the track of each run of `order` (which it leaves in the order of their tracks), or
  // nothing where the tracks find no room.
  std::optional<std::vector<double>> shared_tracks(std::vector<const Run*>& order) const {
    std::vector<const Run*> by_start = order;
    std::stable_sort(by_start.begin(), by_start.end(), [](const Run* a, const Run* b) { return a->from < b->from; });
    std::vector<Run> shared;  // one per track: where its first run lay, and its runs' common bounds
    std::vector<double> ends;
    std::vector<std::size_t> track_of(by_start.size());
    for (std::size_t i = 0; i < by_start.size(); ++i) {
      const Run& run = *by_start[i];
      std::size_t t = 0;
      while (t < shared.size() && !(run.movable && shared[t].movable && ends[t] < run.from - kTouch)) ++t;
      if (t == shared.size()) {
        shared.push_back(run);
        ends.push_back(run.to);
      } else {
        Run& track = shared[t];
        for (auto [lo, hi] : {std::pair{&Run::lo, &Run::hi}, std::pair{&Run::free_lo, &Run::free_hi}}) {
          track.*lo = std::max(track.*lo, run.*lo);
          track.*hi = std::min(track.*hi, run.*hi);
        }
        ends[t] = std::max(ends[t], run.to);
      }
      track_of[i] = t;
    }
    // The tracks that stay hold their places; each other track, nearest where it lay first, takes
    // the nearest place `spacing` steps from there that keeps `spacing` from every track placed.
    std::vector<std::size_t> moving;
    for (std::size_t t = 0; t < shared.size(); ++t) {
      if (shared[t].movable) moving.push_back(t);
    }
    std::optional<std::vector<double>> placed;
    for (const bool free : {false, true}) {
      for (const double spacing : {spacing_, spacing_ / 2, kLeastSpacing}) {
        if (placed || spacing < kLeastSpacing) continue;
        std::vector<double> at(shared.size());
        std::vector<double> taken;
        for (std::size_t t = 0; t < shared.size(); ++t) {
          at[t] = shared[t].at;
          if (!shared[t].movable) taken.push_back(at[t]);
        }
        bool fits = true;
        for (std::size_t t : moving) {
          const Run& track = shared[t];
          const double lo = free ? track.free_lo : track.lo, hi = free ? track.free_hi : track.hi;
          const int steps = static_cast<int>(std::ceil((hi - lo) / spacing)) + 1;
          std::optional<double> found;
          for (int k = 0; k <= 2 * steps && !found; ++k) {
            const double c = track.at + (k % 2 ? 1 : -1) * ((k + 1) / 2) * spacing;
            if (c < lo - 1e-6 || c > hi + 1e-6) continue;
            if (std::all_of(taken.begin(), taken.end(), [&](double o) { return std::fabs(o - c) >= spacing - 1e-6; })) {
              found = c;
            }
          }
          if (!found) {
            fits = false;
            break;
          }
          at[t] = *found;
          taken.push_back(*found);
        }
        if (fits) placed = at;
      }
    }
    if (!placed) return std::nullopt;
    std::vector<std::size_t> index(by_start.size());
    std::iota(index.begin(), index.end(), 0);
    std::stable_sort(index.begin(), index.end(),
                     [&](std::size_t a, std::size_t b) { return (*placed)[track_of[a]] < (*placed)[track_of[b]]; });
    std::vector<double> out;
    order.clear();
    for (std::size_t i : index) {
      order.push_back(by_start[i]);
      out.push_back((*placed)[track_of[i]]);
    }
    return out;
  }

  // A run alone on its track that passes through another line's marker moves off it, to the
  // nearer side of the marker where its turns and the boxes leave it room and it then meets no
  // other marker and lies on no other run's track.
  void clear_marks(bool level_runs) {
    if (marks_.empty()) return;
    std::vector<Run> runs = runs_of(level_runs);
    for (Run& run : runs) {
      if (!run.movable) continue;
      std::vector<XY>& p = *lines_[run.line].points;
      auto crosses = [&](double at) {
        XY a = p[run.k], b = p[run.k + 1];
        (level_runs ? a.y : a.x) = at;
        (level_runs ? b.y : b.x) = at;
        for (const auto& [mark, owner] : marks_) {
          if (owner != run.line && segment_enters(mark, a, b, 0)) return &mark;
        }
        return static_cast<const LabelBox*>(nullptr);
      };
      const LabelBox* mark = crosses(run.at);
      if (!mark) continue;
      bound(run, level_runs);
      const double near = level_runs ? mark->top : mark->left, far = level_runs ? mark->bottom : mark->right;
      // Beside the marker, or a few tracks further out where another run lies beside it.
      std::vector<double> places;
      for (int step = 0; step <= 4; ++step) {
        places.push_back(near - kBoxRoom - step * spacing_);
        places.push_back(far + kBoxRoom + step * spacing_);
      }
      std::stable_sort(places.begin(), places.end(),
                       [&](double a, double b) { return std::fabs(a - run.at) < std::fabs(b - run.at); });
      // A place on another line's label is no better.
      auto on_label = [&](double at) {
        XY a = p[run.k], b = p[run.k + 1];
        (level_runs ? a.y : a.x) = at;
        (level_runs ? b.y : b.x) = at;
        return std::any_of(kept_off_.begin(), kept_off_.end(), [&](const auto& kept) {
          return kept.second != run.line && segment_enters(kept.first, a, b, 0);
        });
      };
      for (const double at : places) {
        if (at < run.free_lo || at > run.free_hi || crosses(at) || on_label(at)) continue;
        const bool shared = std::any_of(runs.begin(), runs.end(), [&](const Run& o) {
          return o.line != run.line && std::fabs(live_track(o, level_runs) - at) < kLeastSpacing &&
                 o.from < run.to + kTouch && run.from < o.to + kTouch;
        });
        if (shared) continue;
        const std::vector<XY> before = p;
        for (const std::size_t q : {run.k, run.k + 1}) (level_runs ? p[q].y : p[q].x) = at;
        if (still_sound(before, p, boxes_)) break;
        p = before;
      }
    }
  }

  // The first and last runs of the lines stay where they meet their boxes, so two of different
  // lines on one track stay there: one of them keeps its stub and then steps aside onto a track of
  // its own for the rest of the run, which the separation then moves as any other run.
  bool split_shared_ends(bool level_runs) {
    bool split = false;
    std::vector<Run> runs = runs_of(level_runs);
    std::vector<std::size_t> ends;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      if (runs[i].k == 0 || runs[i].k + 2 == lines_[runs[i].line].points->size()) ends.push_back(i);
    }
    std::vector<bool> changed(lines_.size(), false);
    // Only ends on one track can share it: each end's partners are read from the ends in the
    // order of their tracks, and then taken in the order of the ends.
    std::vector<std::size_t> by_track(ends.size());
    std::iota(by_track.begin(), by_track.end(), 0);
    std::sort(by_track.begin(), by_track.end(), [&](std::size_t x, std::size_t y) {
      return runs[ends[x]].at != runs[ends[y]].at ? runs[ends[x]].at < runs[ends[y]].at : x < y;
    });
    std::vector<std::size_t> place(ends.size());
    for (std::size_t i = 0; i < by_track.size(); ++i) place[by_track[i]] = i;
    for (std::size_t ai = 0; ai < ends.size(); ++ai) {
      const std::size_t a = ends[ai];
      std::vector<std::size_t> partners;
      for (std::size_t i = place[ai] + 1; i < by_track.size() && runs[ends[by_track[i]]].at - runs[a].at < kLeastSpacing; ++i) {
        partners.push_back(by_track[i]);
      }
      for (std::size_t i = place[ai]; i-- > 0 && runs[a].at - runs[ends[by_track[i]]].at < kLeastSpacing;) {
        partners.push_back(by_track[i]);
      }
      std::sort(partners.begin(), partners.end());
      for (const std::size_t bi : partners) {
        const std::size_t b = ends[bi];
        const Run& r = runs[a];
        const Run& o = runs[b];
        if (r.line == o.line || changed[r.line] || changed[o.line]) continue;
        if (std::fabs(r.at - o.at) >= kLeastSpacing) continue;
        const double from = std::max(r.from, o.from), to = std::min(r.to, o.to);
        if (to - from <= kTouch) continue;
        if (step_aside(r, from, to, level_runs) || step_aside(o, from, to, level_runs)) {
          changed[r.line] = changed[o.line] = true;
          split = true;
        }
      }
    }
    return split;
  }

  // Steps the part of an end run beyond its stub (and short of where it lies on another line,
  // from `from` to `to` along the track) aside by the spacing, either way, where the line then
  // enters no box.
  bool step_aside(const Run& run, double from, double to, bool level_runs) {
    const SeparableLine& line = lines_[run.line];
    std::vector<XY>& p = *line.points;
    const std::size_t n = p.size();
    if (n < 3) return false;
    const bool at_start = run.k == 0;
    const std::size_t border = at_start ? 0 : n - 1, far = at_start ? 1 : n - 2, beyond = at_start ? 2 : n - 3;
    const double stub = at_start ? line.start_stub : line.end_stub;
    const double b = along(p[border], level_runs), f = along(p[far], level_runs);
    const double way = f > b ? 1 : -1;
    // Where it steps: the stub's length in, and short of the shared part by the spacing.
    const double near_edge = way > 0 ? from : to;
    const double step_at = std::max(std::fabs(near_edge - b) - spacing_, stub);
    if (step_at >= std::fabs(f - b) - kLeast) return false;
    for (const double side : {-1.0, 1.0}) {
      std::vector<XY> tried = p;
      XY s = p[border];
      (level_runs ? s.x : s.y) = b + way * step_at;
      XY t = s;
      (level_runs ? t.y : t.x) = run.at + side * spacing_;
      XY moved_far = p[far];
      (level_runs ? moved_far.y : moved_far.x) = run.at + side * spacing_;
      // The run beyond keeps its direction.
      const double before = track(p[beyond], level_runs) - run.at;
      const double after = track(p[beyond], level_runs) - (run.at + side * spacing_);
      if (before * after <= 0 || std::fabs(after) < kLeast) continue;
      tried[far] = moved_far;
      tried.insert(tried.begin() + static_cast<std::ptrdiff_t>(at_start ? 1 : n - 1), s);
      tried.insert(tried.begin() + static_cast<std::ptrdiff_t>(at_start ? 2 : n - 1), t);
      if (!still_sound(p, tried, boxes_)) continue;
      p = std::move(tried);
      return true;
    }
    return false;
  }

  // The labels and marks in the order of their sides across the runs of one direction (index 1:
  // level runs, whose labels' bottoms and tops count; 0: upright runs, their right and left
  // sides), which do not move while the lines do.
  struct LabelOrder {
    std::vector<std::pair<double, std::size_t>> by_far;   // bottom or right side, and which in kept_off_
    std::vector<std::pair<double, std::size_t>> by_near;  // top or left side
  };

  std::vector<SeparableLine>& lines_;
  const std::vector<LabelBox>& boxes_;
  double spacing_;
  // The other lines' labels and marks a run keeps off, each with the line it belongs to, and
  // their order across the runs of each direction.
  std::vector<std::pair<LabelBox, std::size_t>> kept_off_;
  std::vector<std::pair<LabelBox, std::size_t>> marks_;  // the markers alone
  std::array<LabelOrder, 2> label_order_;
};

double intersection_area(const LabelBox& a, const LabelBox& b) {
  const double w = std::min(a.right, b.right) - std::max(a.left, b.left);
  const double h = std::min(a.bottom, b.bottom) - std::max(a.top, b.top);
  return w > 0 && h > 0 ? w * h : 0;
}

}  // namespace

void separate_lines(std::vector<SeparableLine>& lines, const std::vector<LabelBox>& boxes, double spacing) {
  Separator(lines, boxes, spacing).run();
}

XY nearest_on_line(const std::vector<XY>& points, XY to) {
  if (points.empty()) return to;
  XY best = points.front();
  double nearest = kInf;
  for (std::size_t k = 0; k + 1 < points.size(); ++k) {
    const XY a = points[k], b = points[k + 1];
    const double lx = b.x - a.x, ly = b.y - a.y, length2 = lx * lx + ly * ly;
    const double t = length2 > 0 ? std::clamp(((to.x - a.x) * lx + (to.y - a.y) * ly) / length2, 0.0, 1.0) : 0;
    const XY p{a.x + lx * t, a.y + ly * t};
    const double d = std::hypot(p.x - to.x, p.y - to.y);
    if (d < nearest) {
      nearest = d;
      best = p;
    }
  }
  return best;
}

bool line_enters(const std::vector<XY>& points, const LabelBox& box, double clearance) {
  for (std::size_t k = 0; k + 1 < points.size(); ++k) {
    if (segment_enters(box, points[k], points[k + 1], clearance)) return true;
  }
  return false;
}

namespace {

// The side of a cell of the taken space's grid: a few labels wide, so that a text's search reads
// a few cells and a long line is filed in few.
constexpr double kCell = 256;

std::int64_t cell_of(double v) { return static_cast<std::int64_t>(std::floor(v / kCell)); }

std::uint64_t cell_key(std::int64_t cx, std::int64_t cy) {
  return (static_cast<std::uint64_t>(cx) << 32) ^ (static_cast<std::uint64_t>(cy) & 0xffffffffu);
}

// The distance from `p` to the nearest point of the segment a-b, as nearest_on_line measures it.
double distance_to_segment(XY a, XY b, XY p) {
  const double lx = b.x - a.x, ly = b.y - a.y, length2 = lx * lx + ly * ly;
  const double t = length2 > 0 ? std::clamp(((p.x - a.x) * lx + (p.y - a.y) * ly) / length2, 0.0, 1.0) : 0;
  return std::hypot(a.x + lx * t - p.x, a.y + ly * t - p.y);
}

}  // namespace

void TakenSpace::file(const LabelBox& extent, bool box, std::uint32_t index) {
  for (std::int64_t cx = cell_of(extent.left); cx <= cell_of(extent.right); ++cx) {
    for (std::int64_t cy = cell_of(extent.top); cy <= cell_of(extent.bottom); ++cy) {
      Cell& cell = cells_[cell_key(cx, cy)];
      (box ? cell.boxes : cell.segments).push_back(index);
    }
  }
}

void TakenSpace::add_box(const LabelBox& box, bool text) {
  const auto index = static_cast<std::uint32_t>(boxes_.size());
  boxes_.push_back({box, text});
  box_mark_.push_back(0);
  file(box, true, index);
}

void TakenSpace::add_line(const std::vector<XY>* points) {
  const auto line = static_cast<std::uint32_t>(lines_.size());
  lines_.push_back(points);
  line_mark_.push_back(0);
  const std::vector<XY>& p = *points;
  auto add = [&](std::uint32_t k, bool point, XY a, XY b) {
    const auto index = static_cast<std::uint32_t>(segments_.size());
    segments_.push_back({line, k, point});
    segment_mark_.push_back(0);
    file({std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x), std::max(a.y, b.y)}, false, index);
  };
  if (p.size() == 1) add(0, true, p[0], p[0]);
  for (std::size_t k = 0; k + 1 < p.size(); ++k) add(static_cast<std::uint32_t>(k), false, p[k], p[k + 1]);
}

template <class OnBox, class OnSegment>
bool TakenSpace::search(const LabelBox& area, OnBox&& box, OnSegment&& segment) const {
  ++search_;
  for (std::int64_t cx = cell_of(area.left); cx <= cell_of(area.right); ++cx) {
    for (std::int64_t cy = cell_of(area.top); cy <= cell_of(area.bottom); ++cy) {
      const auto found = cells_.find(cell_key(cx, cy));
      if (found == cells_.end()) continue;
      for (const std::uint32_t i : found->second.boxes) {
        if (box_mark_[i] == search_) continue;
        box_mark_[i] = search_;
        if (box(i)) return true;
      }
      for (const std::uint32_t i : found->second.segments) {
        if (segment_mark_[i] == search_) continue;
        segment_mark_[i] = search_;
        if (segment(i)) return true;
      }
    }
  }
  return false;
}

bool TakenSpace::clear(const LabelBox& box, double clearance, const std::vector<XY>* own) const {
  const LabelBox area{box.left - clearance, box.top - clearance, box.right + clearance, box.bottom + clearance};
  return !search(
      area, [&](std::uint32_t i) { return boxes_meet(box, boxes_[i].box, clearance); },
      [&](std::uint32_t i) {
        const Segment& s = segments_[i];
        const std::vector<XY>& p = *lines_[s.line];
        return !s.point && lines_[s.line] != own && segment_enters(box, p[s.k], p[s.k + 1], clearance);
      });
}

bool TakenSpace::meets_shape(const LabelBox& box, const std::vector<XY>* own) const {
  return search(
      box, [&](std::uint32_t i) { return !boxes_[i].text && boxes_meet(box, boxes_[i].box, 0); },
      [&](std::uint32_t i) {
        const Segment& s = segments_[i];
        const std::vector<XY>& p = *lines_[s.line];
        return !s.point && lines_[s.line] != own && segment_enters(box, p[s.k], p[s.k + 1], 0);
      });
}

double TakenSpace::overlap(const LabelBox& box, const std::vector<XY>* own) const {
  // The shared areas are added in the order the boxes were taken, as a plain walk would add them.
  std::vector<std::uint32_t> met;
  std::size_t crossing = 0;
  const std::uint32_t lines_search = search_ + 1;
  search(
      box,
      [&](std::uint32_t i) {
        if (intersection_area(box, boxes_[i].box) > 0) met.push_back(i);
        return false;
      },
      [&](std::uint32_t i) {
        const Segment& s = segments_[i];
        if (s.point || lines_[s.line] == own || line_mark_[s.line] == lines_search) return false;
        const std::vector<XY>& p = *lines_[s.line];
        if (segment_enters(box, p[s.k], p[s.k + 1], 0)) {
          line_mark_[s.line] = lines_search;
          ++crossing;
        }
        return false;
      });
  std::sort(met.begin(), met.end());
  double total = 0;
  for (const std::uint32_t i : met) total += intersection_area(box, boxes_[i].box) * (boxes_[i].text ? 10 : 1);
  for (std::size_t k = 0; k < crossing; ++k) total += 1;
  return total;
}

bool TakenSpace::nearer_line(XY p, const std::vector<XY>* own) const {
  if (!own || own->empty()) return false;
  const XY q = nearest_on_line(*own, p);
  const double mine = std::hypot(q.x - p.x, q.y - p.y);
  // A line nearer than `mine` has a segment within the square of that half side around `p`.
  return search(
      {p.x - mine, p.y - mine, p.x + mine, p.y + mine}, [](std::uint32_t) { return false; },
      [&](std::uint32_t i) {
        const Segment& s = segments_[i];
        if (lines_[s.line] == own || lines_[s.line]->empty()) return false;
        const std::vector<XY>& l = *lines_[s.line];
        const XY a = l[s.k], b = s.point ? l[s.k] : l[s.k + 1];
        return distance_to_segment(a, b, p) < mine;
      });
}

namespace {

// How far along a line each of its points lies.
std::vector<double> distances_along(const std::vector<XY>& points) {
  std::vector<double> out{0};
  for (std::size_t k = 0; k + 1 < points.size(); ++k) {
    out.push_back(out.back() + std::hypot(points[k + 1].x - points[k].x, points[k + 1].y - points[k].y));
  }
  return out;
}

// The points along a line every `step` units from its start, and its last point, with the
// distance of each from the start, those from `from` to `to` along it; `along` is how far along
// each of its points lies.
std::vector<std::pair<double, XY>> stations(const std::vector<XY>& points, const std::vector<double>& along,
                                            double step, double from, double to) {
  std::vector<std::pair<double, XY>> out;
  for (std::size_t k = 0; k + 1 < points.size(); ++k) {
    const double walked = along[k], length = along[k + 1] - along[k];
    if (walked + length < from || walked > to || length <= 0) continue;
    const XY a = points[k], b = points[k + 1];
    const double first = std::max(std::ceil(walked / step), std::ceil(from / step)) * step;
    for (double at = first; at < walked + length && at <= to; at += step) {
      const double s = at - walked;
      out.push_back({at, {a.x + (b.x - a.x) * s / length, a.y + (b.y - a.y) * s / length}});
    }
  }
  if (!points.empty() && along.back() >= from && along.back() <= to) out.push_back({along.back(), points.back()});
  return out;
}

// How far along a line its point `p` lies (the first place the line passes nearest to it).
double distance_along(const std::vector<XY>& points, const std::vector<double>& along, XY p) {
  double nearest = kInf, at = 0;
  for (std::size_t k = 0; k + 1 < points.size(); ++k) {
    const XY a = points[k], b = points[k + 1];
    const double lx = b.x - a.x, ly = b.y - a.y, length2 = lx * lx + ly * ly;
    const double t = length2 > 0 ? std::clamp(((p.x - a.x) * lx + (p.y - a.y) * ly) / length2, 0.0, 1.0) : 0;
    const double d = std::hypot(a.x + lx * t - p.x, a.y + ly * t - p.y);
    if (d < nearest) {
      nearest = d;
      at = along[k] + t * (along[k + 1] - along[k]);
    }
  }
  return at;
}

constexpr double kLabelStep = 4;       // between the places tried along a line
constexpr double kLabelClearance = 2;  // between a label and what else is drawn
constexpr double kEndRoom = 20;        // a label keeps this far along its line from its ends
constexpr double kLabelInside = 8;     // a label's line runs under it at least this far in from its side
// How far a label looks for its place: this far along its line from where the layout put it (a
// step aside counting as one along). Beyond it a label would no longer read as its line's part
// between the boxes it joins, and a drawing too crowded to hold it is widened instead.
constexpr double kLabelSearch = 240;
// What a text's place costs, where none is clear, when it stands nearer another line than its
// own, as though that line ran through it.
constexpr double kMistaken = 1;


// The index of the segment of a line in which the point `distance` along it lies (the earlier of
// two at a point between them), given how far along each point lies.
std::size_t segment_at(const std::vector<double>& along, double distance) {
  if (along.size() < 3) return 0;
  const auto end = std::lower_bound(along.begin() + 1, along.end() - 1, distance);
  return std::min(static_cast<std::size_t>(end - along.begin()) - 1, along.size() - 2);
}

}  // namespace

void place_line_labels(std::vector<LineLabel>& labels, TakenSpace& taken, std::vector<bool>* clear) {
  if (clear) clear->assign(labels.size(), true);
  for (std::size_t index = 0; index < labels.size(); ++index) {
    LineLabel& label = labels[index];
    auto box_at = [&](XY c) {
      return LabelBox{c.x - label.width / 2, c.y - label.height / 2, c.x + label.width / 2, c.y + label.height / 2};
    };
    if (label.line && label.line->size() >= 2) {
      const std::vector<XY>& line = *label.line;
      const XY home = nearest_on_line(line, label.centre);
      const std::vector<double> along = distances_along(line);
      const double length = along.back();
      const double room = std::min(kEndRoom, length / 2);
      // The places along the line within the search's reach of home (the others are never tried),
      // and among them the nearest to home.
      const double home_along = distance_along(line, along, home);
      std::vector<std::pair<double, XY>> places =
          stations(line, along, kLabelStep, home_along - kLabelSearch - kLabelStep, home_along + kLabelSearch + kLabelStep);
      double home_at = home_along, nearest = kInf;
      for (const auto& [s, p] : places) {
        const double d = (p.x - home.x) * (p.x - home.x) + (p.y - home.y) * (p.y - home.y);
        if (d < nearest) {
          nearest = d;
          home_at = s;
        }
      }
      std::erase_if(places, [&](const auto& place) {
        return place.first < room || place.first > length - room || std::fabs(place.first - home_at) > kLabelSearch;
      });
      places.insert(places.begin(), {home_at, home});
      // Each place on the line, and beside it as far as the line still runs under the label, kLabelInside
      // in from its side; a step aside counts as one along. They are tried nearest first, and where
      // two are as near, in the order of the places along the line, on it before beside it: each
      // place's tries come nearest first already, so a heap of the next try of every place gives
      // them in that order without making and sorting them all.
      struct Place {
        XY at;
        double cost = 0;
        bool upright = false;
        int steps = 0;        // how many steps aside it has on either side
        std::size_t first = 0;  // the order of its first try among all
      };
      std::vector<Place> by_place;
      std::size_t made = 0;
      for (const auto& [s, p] : places) {
        const std::size_t k = segment_at(along, s);
        const bool upright_here = std::fabs(line[k + 1].x - line[k].x) < std::fabs(line[k + 1].y - line[k].y);
        const double reach = (upright_here ? label.width : label.height) / 2 - kLabelInside;
        int steps = 0;
        for (double aside = kLabelStep; aside <= reach; aside += kLabelStep) ++steps;
        by_place.push_back({p, std::fabs(s - home_at), upright_here, steps, made});
        made += 1 + 2 * static_cast<std::size_t>(steps);
      }
      struct Try {
        double cost;
        std::size_t order;
        std::size_t place;
        int step;  // 0 on the line, 2a - 1 and 2a at a steps aside either way
      };
      auto later = [](const Try& a, const Try& b) { return a.cost != b.cost ? a.cost > b.cost : a.order > b.order; };
      std::vector<Try> next;
      next.reserve(by_place.size());
      for (std::size_t i = 0; i < by_place.size(); ++i) next.push_back({by_place[i].cost, by_place[i].first, i, 0});
      std::make_heap(next.begin(), next.end(), later);
      std::optional<XY> chosen;
      double least = kInf;
      XY best = home;
      while (!next.empty() && next.front().cost <= kLabelSearch) {
        std::pop_heap(next.begin(), next.end(), later);
        const Try t = next.back();
        next.pop_back();
        const Place& place = by_place[t.place];
        if (t.step < 2 * place.steps) {
          const int step = t.step + 1;
          next.push_back({place.cost + kLabelStep * ((step + 1) / 2), place.first + static_cast<std::size_t>(step), t.place, step});
          std::push_heap(next.begin(), next.end(), later);
        }
        XY p = place.at;
        if (t.step > 0) {
          const double o = kLabelStep * ((t.step + 1) / 2) * (t.step % 2 ? 1 : -1);
          (place.upright ? p.x : p.y) += o;
        }
        const LabelBox box = box_at(p);
        // A label nearer another line than its own would seem to be that one's.
        std::optional<bool> mistaken;
        if (taken.clear(box, kLabelClearance, label.line)) {
          mistaken = taken.nearer_line(p, label.line);
          if (!*mistaken) {
            chosen = p;
            break;
          }
        }
        const double shared = taken.overlap(box, label.line);
        if (shared >= least) continue;
        if (!mistaken) mistaken = taken.nearer_line(p, label.line);
        const double cost = shared + (*mistaken ? kMistaken : 0);
        if (cost < least) {
          least = cost;
          best = p;
        }
      }
      label.centre = chosen.value_or(best);
      if (clear) (*clear)[index] = chosen.has_value();
    }
    taken.add_box(box_at(label.centre), true);
  }
}

namespace {

LabelBox label_box_of(const RelationLine& line) {
  const XY c = *line.label_centre;
  return LabelBox{c.x - line.label_width / 2, c.y - line.label_height / 2, c.x + line.label_width / 2,
                  c.y + line.label_height / 2};
}

// The box of a marker at the end `end` of a line whose next point is `next`: around the line's end
// stretch as long as the marker (`reach`), `width` across; nothing where there is no marker.
std::optional<LabelBox> mark_box(XY end, XY next, double reach, double width) {
  const double length = std::hypot(next.x - end.x, next.y - end.y);
  if (reach <= 0 || length == 0) return std::nullopt;
  const double along = std::min(reach, length);
  const XY to{end.x + (next.x - end.x) / length * along, end.y + (next.y - end.y) / length * along};
  const double hx = std::fabs(next.y - end.y) / length * width / 2;
  const double hy = std::fabs(next.x - end.x) / length * width / 2;
  return LabelBox{std::min(end.x, to.x) - hx, std::min(end.y, to.y) - hy, std::max(end.x, to.x) + hx,
                  std::max(end.y, to.y) + hy};
}

// The far point of the straight stretch a line starts with (`at_start`) or ends with: points on
// it that go on the same way do not end it, so that a marker is measured along the whole stretch.
XY straight_from_end(const std::vector<XY>& p, bool at_start) {
  const std::size_t n = p.size();
  auto at = [&](std::size_t i) { return at_start ? p[i] : p[n - 1 - i]; };
  const XY end = at(0);
  std::size_t far = 1;
  while (far + 1 < n) {
    const XY a = at(far), b = at(far + 1);
    const double cross = (a.x - end.x) * (b.y - end.y) - (a.y - end.y) * (b.x - end.x);
    const double onward = (a.x - end.x) * (b.x - a.x) + (a.y - end.y) * (b.y - a.y);
    if (std::fabs(cross) > kSame * std::hypot(b.x - end.x, b.y - end.y) || onward < 0) break;
    ++far;
  }
  return at(far);
}

// The boxes of a line's markers, which the labels and the other lines keep off.
std::vector<LabelBox> marks_of(const RelationLine& line) {
  std::vector<LabelBox> out;
  if (!line.points || line.points->size() < 2) return out;
  const std::vector<XY>& p = *line.points;
  if (auto box = mark_box(p[0], straight_from_end(p, true), line.start_mark, line.mark_width)) out.push_back(*box);
  if (auto box = mark_box(p.back(), straight_from_end(p, false), line.end_mark, line.mark_width)) out.push_back(*box);
  return out;
}

void take_markers(const std::vector<RelationLine>& lines, TakenSpace& taken) {
  for (const RelationLine& line : lines) {
    for (const LabelBox& mark : marks_of(line)) taken.add_box(mark, false);
  }
}

}  // namespace

TakenSpace arrange_relation_lines(const std::vector<RelationLine>& lines, const std::vector<LabelBox>& boxes,
                                  double spacing) {
  std::vector<SeparableLine> separable;
  for (const RelationLine& line : lines) {
    if (!line.points || line.points->size() < 2) continue;
    std::optional<LabelBox> label;
    if (line.label_centre) label = label_box_of(line);
    separable.push_back({line.points, line.start_stub, line.end_stub, label, marks_of(line)});
  }
  separate_lines(separable, boxes, spacing);
  TakenSpace taken;
  for (const LabelBox& box : boxes) taken.add_box(box, false);
  for (const RelationLine& line : lines) {
    if (line.points) taken.add_line(line.points);
  }
  std::vector<LineLabel> labels;
  std::vector<XY*> centres;
  for (const RelationLine& line : lines) {
    if (!line.label_centre) continue;
    labels.push_back({*line.label_centre, line.label_width, line.label_height, line.points});
    centres.push_back(line.label_centre);
  }
  if (labels.empty()) return taken;
  TakenSpace for_labels = taken;
  take_markers(lines, for_labels);
  place_line_labels(labels, for_labels);
  for (std::size_t i = 0; i < labels.size(); ++i) {
    *centres[i] = labels[i].centre;
    const LineLabel& l = labels[i];
    taken.add_box({l.centre.x - l.width / 2, l.centre.y - l.height / 2, l.centre.x + l.width / 2, l.centre.y + l.height / 2},
                  true);
  }
  return taken;
}

std::vector<std::size_t> place_labels_again(const std::vector<RelationLine>& lines, const std::vector<LabelBox>& boxes,
                                            const std::vector<std::size_t>& which) {
  TakenSpace taken;
  for (const LabelBox& box : boxes) taken.add_box(box, false);
  for (const RelationLine& line : lines) {
    if (line.points) taken.add_line(line.points);
  }
  take_markers(lines, taken);
  std::vector<bool> again(lines.size(), false);
  for (const std::size_t i : which) again[i] = true;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!again[i] && lines[i].label_centre) taken.add_box(label_box_of(lines[i]), true);
  }
  std::vector<LineLabel> labels;
  for (const std::size_t i : which) {
    labels.push_back({*lines[i].label_centre, lines[i].label_width, lines[i].label_height, lines[i].points});
  }
  std::vector<bool> clear;
  place_line_labels(labels, taken, &clear);
  std::vector<std::size_t> still;
  for (std::size_t k = 0; k < which.size(); ++k) {
    *lines[which[k]].label_centre = labels[k].centre;
    if (!clear[k]) still.push_back(which[k]);
  }
  return still;
}

std::vector<XY> marks_crossed(const std::vector<RelationLine>& lines, double half_width) {
  TakenSpace drawn;
  for (const RelationLine& line : lines) {
    if (line.points) drawn.add_line(line.points);
  }
  std::vector<XY> out;
  for (const RelationLine& line : lines) {
    if (!line.points || line.points->size() < 2) continue;
    const std::vector<XY>& p = *line.points;
    for (const auto& [end, next, reach] : {std::tuple{p[0], straight_from_end(p, true), line.start_mark},
                                           std::tuple{p.back(), straight_from_end(p, false), line.end_mark}}) {
      const std::optional<LabelBox> box = mark_box(end, next, reach, 2 * half_width);
      if (box && drawn.meets_shape(*box, line.points)) out.push_back(end);
    }
  }
  return out;
}

}  // namespace orvex::diagram::structural
