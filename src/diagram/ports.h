// Where routed edges meet their boxes. The layered layout brings every route to the middle of
// the side it meets, so that two edges between the same boxes (one each way) are drawn as one
// line, and the ends of many edges on one side share one point. Here the ends on one side are
// spread along it, in the order their routes go once they leave the end's column (which moves
// with the end, so that spread ends stay apart), and every route is ended with a straight segment
// square to its side, so that an arrowhead or a marker drawn along the last segment points into
// its box. Ends on a round node too small to
// hold them side by side meet it from directions fanned out around the side instead.
#pragma once

#include <vector>

#include "diagram/label_box.h"
#include "diagram/layout_model.h"

namespace orvex::diagram {

/// The outline an edge end meets.
enum class PortOutline { Box, Diamond, Ellipse };

struct PortNode {
  Point centre;
  double width = 0;
  double height = 0;
  PortOutline outline = PortOutline::Box;
  double corner = 0;  ///< at either end of each side, the length no end may use (rounded corners)
};

struct PortRoute {
  std::vector<Point>* points = nullptr;  ///< first on the source's outline, last on the target's
  int source = -1;                       ///< index in the node list; -1 leaves that end alone
  int target = -1;
  double start_stub = 0;  ///< the least length of the straight segment at the source
  double end_stub = 0;    ///< at the target
};

struct PortSettings {
  bool vertical = true;  ///< ranks run top to bottom or bottom to top: ends favour the top and bottom
  double spacing = 16;  ///< the room between neighbouring ends on one side, when the side has it
  double reach = 60;    ///< how far from its side a route's run in its end's column moves with it
  double round_stub = 18;  ///< the stub of an end fanned out around a small round node
};

/// Spreads the ends that meet one side of one node along that side and squares every end of a
/// route with at least two points whose end has a node. Routes from a node to itself are left
/// alone.
void spread_ports(const std::vector<PortNode>& nodes, std::vector<PortRoute>& routes,
                  const PortSettings& settings);

/// Takes each route off the nodes it runs through that are not its ends, segment by segment: a
/// segment through a node becomes level and upright runs (an end of the route leaving or reaching
/// its box square to a side, the flow's sides first) or goes round the node close along its
/// sides, the shortest such way that meets no node. A segment with no such way stays. Routes
/// from a node to itself are left alone. Where `found_clear` is given, (*found_clear)[r] tells
/// whether route r was found to enter no node but its ends once done.
void keep_routes_off_nodes(const std::vector<PortNode>& nodes, std::vector<PortRoute>& routes, bool vertical,
                           std::vector<char>* found_clear = nullptr);

/// Takes each route that still enters a node that is not one of its ends, or one of `frames` that
/// holds neither of its ends (`holding[r]` lists the frames that hold an end of route r, which it
/// may cross), onto a clear way (clear_way.h) from the last point before the first such box to
/// the first point after the last one; an end of the route on that stretch is left and reached
/// square to its side, with its stub. A route with no clear way stays as it is. Routes from a
/// node to itself are left alone. `clear_of_nodes`, where given, marks the routes known to enter no
/// node but their ends (as keep_routes_off_nodes tells them), which are looked at for frames only.
void route_clear_of_boxes(const std::vector<PortNode>& nodes, const std::vector<LabelBox>& frames,
                          const std::vector<std::vector<std::size_t>>& holding, std::vector<PortRoute>& routes,
                          bool vertical, const std::vector<char>* clear_of_nodes = nullptr);

/// Removes consecutive points closer than `tolerance` to the point kept before them, keeping the
/// first and the last point (a point next to the last gives way to it).
void drop_repeated_points(std::vector<Point>& points, double tolerance = 0.05);

/// Removes the inner points that lie on a slanting straight segment between the points kept on
/// either side of them (within `tolerance`): a polyline through what is left draws the same line.
/// Points on level and upright runs stay, since a column's run moves with its end point by point.
void drop_points_on_slants(std::vector<Point>& points, double tolerance = 0.05);

}  // namespace orvex::diagram
