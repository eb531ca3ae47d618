// The last resort for a stretch of a route that runs through a box: a way of level and upright
// runs round every box, its ends as the route needs them, or none where the boxes wall an end in.
#include "diagram/clear_way.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace orvex::diagram {
namespace {

std::string text_of(const std::vector<Point>& way) {
  std::string out;
  for (const Point& p : way) out += "(" + std::to_string(p.x) + "," + std::to_string(p.y) + ") ";
  return out;
}

// Whether the way runs level and upright from `from` to `to` and into none of the boxes.
void expect_clear(const std::vector<Point>& way, const std::vector<LabelBox>& boxes, Point from, Point to) {
  ASSERT_GE(way.size(), 2u);
  EXPECT_EQ(way.front(), from) << text_of(way);
  EXPECT_EQ(way.back(), to) << text_of(way);
  for (std::size_t k = 0; k + 1 < way.size(); ++k) {
    const Point a = way[k], b = way[k + 1];
    EXPECT_TRUE(a.x == b.x || a.y == b.y) << "a slanting run: " << text_of(way);
    for (const LabelBox& box : boxes) {
      EXPECT_FALSE(segment_enters_box(a, b, box.left + 1, box.top + 1, box.right - 1, box.bottom - 1))
          << "through " << box.left << "," << box.top << ": " << text_of(way);
    }
  }
}

constexpr double kNowhere = std::numeric_limits<double>::infinity();
const LabelBox kNothing{kNowhere, kNowhere, -kNowhere, -kNowhere};

TEST(ClearWay, GoesRoundEveryBoxTheShorterWay) {
  struct Case {
    const char* what;
    std::vector<LabelBox> boxes;
    bool above;  // the way passes above the first box
  };
  // Between (0, 50) and (300, 50) stands a box from x 100 to 200.
  const std::vector<Case> cases = {
      {"reaching further down than up", {{100, 30, 200, 200}}, true},
      {"reaching further up than down", {{100, -100, 200, 70}}, false},
      // A wide frame below and a box above the gap beside it: the way goes above all.
      {"a box on the way round below", {{100, 0, 200, 100}, {90, 105, 400, 300}}, true},
      // Two boxes stacked across the way, 12 apart: the way runs through the middle of the gap.
      {"a narrow gap between two boxes", {{100, 0, 200, 90}, {100, 102, 200, 200}}, false},
  };
  for (const Case& c : cases) {
    WayBudget budget{1 << 20};
    const Point from{0, 50}, to{300, 50};
    const auto way = clear_way(c.boxes, c.boxes.size(), WayRuns{}, 0, c.boxes.front(), WayEnd{from}, WayEnd{to}, ClearWaySettings{}, budget);
    ASSERT_TRUE(way) << c.what;
    expect_clear(*way, c.boxes, from, to);
    double highest = 50, lowest = 50;
    for (const Point& p : *way) highest = std::min(highest, p.y), lowest = std::max(lowest, p.y);
    EXPECT_EQ(highest < c.boxes.front().top, c.above) << c.what << ": " << text_of(*way);
    EXPECT_EQ(lowest > c.boxes.front().bottom, !c.above) << c.what << ": " << text_of(*way);
  }
}

// An end on a box's outline is left or reached only square to its side, as an arrowhead needs.
TEST(ClearWay, LeavesAndReachesAStrictEndInItsDirection) {
  const std::vector<LabelBox> boxes = {{-40, -20, 40, 20}, {260, 180, 340, 220}, {100, -50, 180, 250}};
  const Point from{40, 0}, to{300, 180};  // the right side of the first, the top of the second
  WayBudget budget{1 << 20};
  const auto way = clear_way(boxes, boxes.size(), WayRuns{}, 0, boxes[2], WayEnd{from, {1, 0}, true}, WayEnd{to, {0, 1}, true},
                             ClearWaySettings{}, budget);
  ASSERT_TRUE(way);
  expect_clear(*way, boxes, from, to);
  const Point second = (*way)[1], before_last = (*way)[way->size() - 2];
  EXPECT_TRUE(second.y == from.y && second.x > from.x) << text_of(*way);
  EXPECT_TRUE(before_last.x == to.x && before_last.y < to.y) << text_of(*way);
}

// A way keeps off another route's run where it can: of two equal ways round a box, the one
// along no other line.
TEST(ClearWay, KeepsOffTheRunsOfOtherRoutes) {
  const std::vector<LabelBox> boxes = {{100, 0, 200, 100}};
  WayRuns runs;
  runs.add({{90, -10}, {210, -10}}, 1);  // along the top, where the way round above would run
  runs.settle();
  WayBudget budget{1 << 20};
  const auto way = clear_way(boxes, boxes.size(), runs, 0, boxes[0], WayEnd{{0, 50}}, WayEnd{{300, 50}}, ClearWaySettings{}, budget);
  ASSERT_TRUE(way);
  expect_clear(*way, boxes, {0, 50}, {300, 50});
  for (const Point& p : *way) EXPECT_GE(p.y, 50) << text_of(*way);
}

TEST(ClearWay, FindsNoneIntoAWalledEndOrOnceTheBudgetIsSpent) {
  // The goal stands in a ring of four boxes that meet at their corners.
  const std::vector<LabelBox> ring = {{200, 0, 400, 20}, {200, 180, 400, 200}, {200, 0, 220, 200}, {380, 0, 400, 200}};
  WayBudget budget{1 << 20};
  EXPECT_FALSE(clear_way(ring, ring.size(), WayRuns{}, 0, kNothing, WayEnd{{0, 100}}, WayEnd{{300, 100}}, ClearWaySettings{}, budget));
  // The same way with the ring opened on the left is found, but not with nothing left to spend.
  const std::vector<LabelBox> open = {ring[0], ring[1], ring[3]};
  WayBudget spent{0};
  EXPECT_FALSE(clear_way(open, open.size(), WayRuns{}, 0, kNothing, WayEnd{{0, 100}}, WayEnd{{300, 100}}, ClearWaySettings{}, spent));
  const auto way = clear_way(open, open.size(), WayRuns{}, 0, kNothing, WayEnd{{0, 100}}, WayEnd{{300, 100}}, ClearWaySettings{}, budget);
  ASSERT_TRUE(way);
  expect_clear(*way, open, {0, 100}, {300, 100});
}

}  // namespace
}  // namespace orvex::diagram
