// Where edge ends meet their boxes, at any scale: the search for boxes a moved end would cross
// costs what the drawing has in it, not what its sizes and distances are.
#include "diagram/ports.h"

#include <gtest/gtest.h>

#include <vector>

namespace orvex::diagram {
namespace {

// Two edges from a box down to one far below it, each a straight line from the middle of one
// side to the middle of the other; with `between`, a third box stands on their way.
struct TwoEdges {
  explicit TwoEdges(double scale, bool between) {
    nodes.push_back(PortNode{{0, 0}, 4 * scale, 2 * scale});
    nodes.push_back(PortNode{{0, 1e6 * scale}, 4 * scale, 2 * scale});
    if (between) nodes.push_back(PortNode{{0, 5e5 * scale}, 4 * scale, 2 * scale});
    for (std::vector<Point>& line : lines) line = {{0, scale}, {0, (1e6 - 1) * scale}};
    for (std::vector<Point>& line : lines) routes.push_back(PortRoute{&line, 0, 1});
  }
  std::vector<PortNode> nodes;
  std::vector<Point> lines[2];
  std::vector<PortRoute> routes;
};

TEST(Ports, BoxesInTheWayAreFoundAtAnyScale) {
  for (const double scale : {10.0, 1e9}) {
    // Nothing in the way: the two ends on each side are spread apart.
    TwoEdges open(scale, false);
    spread_ports(open.nodes, open.routes, PortSettings{});
    EXPECT_NE(open.lines[0].front().x, open.lines[1].front().x) << scale;
    EXPECT_NE(open.lines[0].back().x, open.lines[1].back().x) << scale;
    for (const std::vector<Point>& line : open.lines) {
      EXPECT_EQ(line.front().y, scale) << scale;
      EXPECT_EQ(line.back().y, (1e6 - 1) * scale) << scale;
    }

    // A spread end's new stretch would cross the box between: the ends stay where they were.
    TwoEdges blocked(scale, true);
    spread_ports(blocked.nodes, blocked.routes, PortSettings{});
    for (const std::vector<Point>& line : blocked.lines) {
      EXPECT_EQ(line, (std::vector<Point>{{0, scale}, {0, (1e6 - 1) * scale}})) << scale;
    }
  }
}

}  // namespace
}  // namespace orvex::diagram
