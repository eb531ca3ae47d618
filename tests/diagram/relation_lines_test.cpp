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

}  // namespace
}  // namespace orvex::diagram::structural
