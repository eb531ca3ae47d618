// An orthogonal way between two points that enters none of a set of boxes: the router's last
// resort for a stretch of an edge route that runs through a node or a frame it does not join,
// when no way close round the box is clear. The way runs on lines a little outside the boxes'
// sides (and, beside a frame, a second line further out where another route runs on the first),
// through the middles of narrow gaps between them and through the two points, within a window
// round the two points that grows until a way is found or the window holds too many lines. Of
// the ways there it takes the shortest, counting each turn and each stretch along another
// route's run or a box's side as extra length. A pure function of its arguments.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "diagram/label_box.h"
#include "diagram/layout_model.h"

namespace orvex::diagram {

/// One end of the way: the point, and the direction the route runs in there (level or upright,
/// of length 1; {0, 0} for none): at the start the way goes on from it, at the end it arrives
/// in it, never turning back. A strict end is left or reached only in that direction.
struct WayEnd {
  Point at;
  Point heading{0, 0};
  bool strict = false;
};

struct ClearWaySettings {
  double room = 10;              ///< how far outside a box's side its first line runs
  double track = 6;              ///< how far beyond that a frame's second line runs
  double turn = 20;              ///< the extra length a turn counts as
  double alongside = 1;          ///< the extra share of its length a stretch along a run counts as
  std::size_t most_lines = 400;  ///< along either side of the window; a larger one is not searched
};

/// The work a layout may spend on searches: each search takes what it uses from it, and none is
/// made once it is spent.
struct WayBudget {
  std::size_t left = 0;
};

/// A level or upright run of a route, and the route it is part of.
struct WayRun {
  Point a, b;  ///< a left of or above b
  std::size_t route = 0;
};

/// The level and upright runs of the routes, the level ones by their y and the upright ones by
/// their x.
class WayRuns {
 public:
  /// Adds the level and upright segments of the route (those slanting by a unit at most): they
  /// are found once settle() has been called.
  void add(const std::vector<Point>& points, std::size_t route);
  /// Makes room for `segments` more segments' runs.
  void reserve(std::size_t segments);
  /// Sorts the runs added since the last call in with the others.
  void settle();
  /// Removes the runs of the route.
  void remove(std::size_t route);
  const std::vector<WayRun>& level() const { return level_; }
  const std::vector<WayRun>& upright() const { return upright_; }

 private:
  std::vector<WayRun> level_, upright_;
  std::size_t level_sorted_ = 0, upright_sorted_ = 0;
};

/// The corners of the way from `from` to `to` (both included; a corner where it turns, none
/// where it runs on) that enters none of the boxes (each shrunk by a unit on every side; those
/// from `walls_from` on are walls, frames, which several ways may go round side by side), the
/// best by length, turns and stretches within 4 of the `runs` of other routes than `own` or of a
/// box's side; the first window searched holds `around` (what the way is to go round) and the
/// two ends. Nothing when no window searched holds a way or the budget is spent.
std::optional<std::vector<Point>> clear_way(const std::vector<LabelBox>& boxes, std::size_t walls_from,
                                            const WayRuns& runs, std::size_t own, const LabelBox& around,
                                            const WayEnd& from, const WayEnd& to, const ClearWaySettings& settings,
                                            WayBudget& budget);

}  // namespace orvex::diagram
