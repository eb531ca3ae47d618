// Where edge ends meet their boxes, at any scale: the search for boxes a moved end would cross
// costs what the drawing has in it, not what its sizes and distances are.
#include "diagram/ports.h"

#include <gtest/gtest.h>

#include <cmath>
#include <utility>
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

// A route through a node it does not join is taken off it: a slanting first segment becomes a
// level run from the source's side and an upright one, a level run between two inner points goes
// round the node; a node with no clear way round leaves the route as it was, and is told.
TEST(Ports, RoutesAreTakenOffTheNodesTheyDoNotJoin) {
  auto through = [](const std::vector<PortNode>& nodes, const std::vector<Point>& route, int source, int target) {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (static_cast<int>(i) == source || static_cast<int>(i) == target) continue;
      const PortNode& n = nodes[i];
      for (std::size_t k = 0; k + 1 < route.size(); ++k) {
        if (segment_enters_box(route[k], route[k + 1], n.centre.x - n.width / 2 + 1, n.centre.y - n.height / 2 + 1,
                               n.centre.x + n.width / 2 - 1, n.centre.y + n.height / 2 - 1)) {
          return true;
        }
      }
    }
    return false;
  };
  struct Case {
    const char* what;
    std::vector<PortNode> nodes;
    std::vector<Point> route;
    int source, target;
    bool cleared;
  };
  const std::vector<Case> cases = {
      // Left to right: a box stands under the source, the route's first segment slants through
      // its upper corner to a point of the next rank.
      {"slanting first segment", {{{100, 0}, 200, 60}, {{100, 90}, 200, 60}, {{400, 120}, 100, 40}},
       {{137, 30}, {225, 120}, {350, 120}}, 0, 2, true},
      // The same, the slant ending the route at its target's outline.
      {"slanting last segment", {{{400, 120}, 100, 40}, {{100, 90}, 200, 60}, {{100, 0}, 200, 60}},
       {{350, 120}, {225, 120}, {137, 30}}, 0, 2, true},
      // A level run between two inner points across a box.
      {"level run", {{{0, 0}, 40, 40}, {{200, 0}, 60, 40}, {{400, 0}, 40, 40}}, {{20, 0}, {60, 0}, {340, 0}, {380, 0}}, 0, 2,
       true},
      // Boxes fill the way round above and below.
      {"no way round", {{{0, 0}, 40, 40}, {{200, 0}, 60, 40}, {{400, 0}, 40, 40}, {{200, -35}, 400, 30}, {{200, 35}, 400, 30}},
       {{20, 0}, {60, 0}, {340, 0}, {380, 0}}, 0, 2, false},
  };
  for (const Case& c : cases) {
    std::vector<Point> route = c.route;
    std::vector<PortRoute> routes{PortRoute{&route, c.source, c.target, 6, 20}};
    // It also tells which routes it left clear, which the frame step then takes at its word.
    std::vector<char> found_clear;
    keep_routes_off_nodes(c.nodes, routes, false, &found_clear);
    EXPECT_EQ(through(c.nodes, route, c.source, c.target), !c.cleared) << c.what;
    ASSERT_EQ(found_clear.size(), 1u);
    EXPECT_EQ(found_clear[0] != 0, c.cleared) << c.what;
    if (!c.cleared) {
      EXPECT_EQ(route, c.route) << c.what;
      continue;
    }
    // The ends stay on their boxes' outlines, and every new run is level or upright.
    for (const auto& [end, node] : {std::pair{route.front(), c.source}, std::pair{route.back(), c.target}}) {
      const PortNode& n = c.nodes[static_cast<std::size_t>(node)];
      const bool on_side = std::abs(std::abs(end.x - n.centre.x) - n.width / 2) < 1e-9 ||
                           std::abs(std::abs(end.y - n.centre.y) - n.height / 2) < 1e-9;
      EXPECT_TRUE(on_side) << c.what << ": " << end.x << "," << end.y;
    }
    for (std::size_t k = 0; k + 1 < route.size(); ++k) {
      EXPECT_TRUE(route[k].x == route[k + 1].x || route[k].y == route[k + 1].y) << c.what << ": segment " << k;
    }
  }
}

}  // namespace
}  // namespace orvex::diagram
