#include "diagram/structural/relation_lines.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace orvex::diagram::structural {
namespace {

// Lines that run down one gap between two columns of boxes, each in from the gap beside one row
// and out three rows lower, so that each lies beside the next but no three side by side: a gap
// with room for three tracks holds the six of them, two by two, each clear of the boxes.
TEST(RelationLines, RunsTooManyForATrackEachShareTracksWhereTheyDoNotLieSideBySide) {
  std::vector<LabelBox> boxes;
  for (int row = 0; row < 10; ++row) {
    boxes.push_back({0, row * 100.0, 100, row * 100.0 + 80});
    boxes.push_back({116, row * 100.0, 216, row * 100.0 + 80});
  }
  std::vector<std::vector<XY>> points;
  for (int i = 0; i < 6; ++i) {
    const double top = 90 + 100.0 * i, bottom = top + 200;
    points.push_back({{50, top - 10}, {50, top}, {108, top}, {108, bottom}, {166, bottom}, {166, bottom + 10}});
  }
  std::vector<SeparableLine> lines;
  for (std::vector<XY>& p : points) lines.push_back({&p, 5, 5, std::nullopt});
  separate_lines(lines, boxes, 6);

  std::vector<std::string> faults;
  for (std::size_t i = 0; i < points.size(); ++i) {
    for (const LabelBox& box : boxes) {
      if (line_enters(points[i], box, -1)) faults.push_back("line " + std::to_string(i) + " enters a box");
    }
    for (std::size_t o = i + 1; o < points.size(); ++o) {
      for (std::size_t q = 0; q + 1 < points[i].size(); ++q) {
        for (std::size_t r = 0; r + 1 < points[o].size(); ++r) {
          const XY a = points[i][q], b = points[i][q + 1], c = points[o][r], d = points[o][r + 1];
          if (a.x != b.x || c.x != d.x || std::fabs(a.x - c.x) >= 3) continue;
          const double overlap = std::min(std::max(a.y, b.y), std::max(c.y, d.y)) -
                                 std::max(std::min(a.y, b.y), std::min(c.y, d.y));
          if (overlap > 1) faults.push_back("lines " + std::to_string(i) + " and " + std::to_string(o) + " on one track");
        }
      }
    }
  }
  EXPECT_EQ(faults, std::vector<std::string>{});
}

// A gap between ranks widens after the layout: what lies in a rank moves with it, a point in the
// gap in proportion (beside a box, only the stretch next to it grows), what lies past it by the
// whole widening; and every point goes back to where it was.
TEST(RelationLines, GapsBetweenRanksWidenAndNarrowBackWithoutMovingAnyBox) {
  // Two ranks top to bottom: boxes 0..40 and 100..140 tall, so one gap from 40 to 100.
  const std::vector<std::pair<XY, XY>> boxes = {{{50, 20}, {80, 40}}, {{150, 20}, {60, 30}}, {{50, 120}, {80, 40}}};
  std::vector<RankGap> gaps = rank_gaps(boxes, Direction::TopToBottom);
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_DOUBLE_EQ(gaps[0].from, 40);
  EXPECT_DOUBLE_EQ(gaps[0].to, 100);
  struct Case {
    double widen, widen_from, widen_to;
    std::vector<std::pair<double, double>> moves;  // y before, y after
  };
  const Case cases[] = {
      {30, 0, 0, {{10, 10}, {40, 40}, {70, 85}, {100, 130}, {140, 170}}},
      // Beside the lower boxes only: the stretch next to them (a third of the gap) holds the widening.
      {0, 0, 30, {{10, 10}, {70, 70}, {80, 80}, {90, 105}, {100, 130}, {140, 170}}},
  };
  for (const Case& c : cases) {
    std::vector<RankGap> g = gaps;
    g[0].widen = c.widen;
    g[0].widen_from = c.widen_from;
    g[0].widen_to = c.widen_to;
    const Widening widened(g, Direction::TopToBottom);
    for (const auto& [before, after] : c.moves) {
      const XY moved = widened({7, before});
      EXPECT_DOUBLE_EQ(moved.x, 7);
      EXPECT_DOUBLE_EQ(moved.y, after) << before;
      EXPECT_NEAR(widened.back(moved).y, before, 1e-9) << before;
    }
  }
  // Left to right the ranks follow x, and the gap a point lies in is the one that widens.
  std::vector<RankGap> across = rank_gaps({{{20, 0}, {40, 10}}, {{120, 0}, {40, 10}}}, Direction::LeftToRight);
  ASSERT_EQ(across.size(), 1u);
  EXPECT_TRUE(widen_gap_at(across, {70, 500}, Direction::LeftToRight, 40, 1));
  EXPECT_FALSE(widen_gap_at(across, {70, 500}, Direction::LeftToRight, 40, 1));  // once a round
  EXPECT_DOUBLE_EQ(Widening(across, Direction::LeftToRight)({150, 3}).x, 190);
}

}  // namespace
}  // namespace orvex::diagram::structural
