// Pieces shared by the class, block, requirement and entity-relationship renderers: the
// declaration line, text escaping with a named apostrophe, number texts, the layered layout graph
// they all build the same way, edge routes read back from it, a bounding box accumulator and the
// move onto the canvas. Everything here is pure.
#pragma once

#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "diagram/direction.h"
#include "diagram/ports.h"
#include "diagram/svg_text.h"
#include "layout/records.h"

namespace orvex::diagram::structural {

using diagram::Direction;

/// The index of the declaration among `lines`: the first line that, trimmed, is neither blank nor
/// a "%%" comment. Its first word must be `keyword`; any other word is the parse error "Expected
/// '<keyword>' declaration" at that line. Nothing when every line is blank or a comment.
std::optional<std::size_t> find_declaration(const std::vector<std::string_view>& lines,
                                            std::string_view keyword);

/// The escape of block, requirement and entity-relationship text: the apostrophe as "&apos;".
/// (The class renderer writes it as "&#39;".)
inline std::string escape_xml_named(std::string_view text) {
  return escape_xml(text, Apostrophe::Named);
}

/// A directed multigraph, not compound, with the given spacing and margins of 8 on both axes.
layout::Graph new_layout_graph(Direction direction, float node_separation, float edge_separation,
                               float rank_separation);

/// Adds the node `name` of the given box size to `graph`.
void add_box_node(layout::Graph& graph, const std::string& name, double width, double height);

/// The text width the structural renderers use: display columns times 8.
double text_width8(std::string_view text);

struct XY {
  double x = 0;
  double y = 0;
  friend bool operator==(const XY&, const XY&) = default;
};

/// The routed points of a layout edge in double precision; empty when it has none.
std::vector<XY> edge_points(const layout::GraphEdge& edge);

/// The smallest box around the points and boxes added to it.
struct Bounds {
  double min_x = std::numeric_limits<double>::infinity();
  double min_y = std::numeric_limits<double>::infinity();
  double max_x = -std::numeric_limits<double>::infinity();
  double max_y = -std::numeric_limits<double>::infinity();

  void add(double x, double y);
  /// Adds the box of the given centre and size.
  void add_box(double cx, double cy, double width, double height);
  bool empty() const { return min_x > max_x; }
};

/// A laid-out edge's route and label box in double precision.
struct EdgeRoute {
  std::vector<XY> points;
  bool has_label = false;  ///< the label box has a width or a height
  XY label_centre;
  double label_width = 0;
  double label_height = 0;

  /// Adds the route's points and, when there is one, its label box.
  void add_to(Bounds& bounds) const;
  /// Moves the points and the label centre by (dx, dy).
  void move_by(double dx, double dy);
};

/// A route whose ends lie on the outlines of the boxes it joins, to be squared with them.
struct BoxRoute {
  std::vector<XY>* points = nullptr;
  std::string_view from;  ///< the boxes' names; a name without a box leaves that end alone
  std::string_view to;
  double start_stub = 6;  ///< the least length of the straight segment at each end
  double end_stub = 6;
};

/// Drops repeated points of each route, spreads the ends that meet one side of one box along it
/// and squares every end with its side (diagram/ports.h), so that no two routes share an end and
/// a marker drawn along the last segment points into its box.
void square_route_ends(const std::map<std::string, PortNode, std::less<>>& boxes,
                       std::vector<BoxRoute>& routes, Direction direction);

/// Takes the first (at_start) or the last `length` units off a route, so that a marker of that
/// length drawn along the new end reaches the old one.
void pull_in(std::vector<XY>& points, bool at_start, double length);

/// The route and label box the layout gave `edge`.
EdgeRoute edge_route(const layout::GraphEdge& edge);

/// Path data through `points`: "M" to the first, "L" to each other, coordinates as num() writes
/// them.
std::string polyline_path(const std::vector<XY>& points);

/// The size of a drawing with its margins.
struct CanvasSize {
  double width = 0;
  double height = 0;
};

/// Moves the drawing so that it starts at (8, 8) and returns its size with a margin of 8 on every
/// side. The drawing is the boxes centred at `centres` with the sizes `boxes` gives under the same
/// names, and the routes and label boxes of `edges` (each an EdgeRoute); an empty drawing is taken
/// as the point (0, 0).
template <typename Box, typename Edge>
CanvasSize fit_to_margin(std::map<std::string, XY>& centres,
                         const std::map<std::string, Box>& boxes, std::vector<Edge>& edges) {
  Bounds bounds;
  for (const auto& [name, centre] : centres) {
    const Box& box = boxes.at(name);
    bounds.add_box(centre.x, centre.y, box.width, box.height);
  }
  for (const EdgeRoute& edge : edges) edge.add_to(bounds);
  if (bounds.empty()) bounds.add(0, 0);
  const double dx = 8 - bounds.min_x;
  const double dy = 8 - bounds.min_y;
  for (auto& [name, centre] : centres) centre = {centre.x + dx, centre.y + dy};
  for (EdgeRoute& edge : edges) edge.move_by(dx, dy);
  return {bounds.max_x - bounds.min_x + 16, bounds.max_y - bounds.min_y + 16};
}

/// A gap between the ranks of a layered drawing, along the axis the ranks follow (y for a drawing
/// top to bottom or bottom to top, x for one left to right or right to left): a stretch no box
/// reaches into, between the first box and the last, and how much it is to widen.
struct RankGap {
  double from = 0;
  double to = 0;
  double widen = 0;       ///< across the gap
  double widen_from = 0;  ///< beside the boxes before it only, holding what lies there further from them
  double widen_to = 0;    ///< beside the boxes after it only
};

/// Whether the ranks follow the x axis.
bool ranks_across(Direction direction);

/// The gaps between the boxes of the given centres and sizes (width, height), along the ranks'
/// axis, in order.
std::vector<RankGap> rank_gaps(const std::vector<std::pair<XY, XY>>& boxes, Direction direction);

/// The move of a drawing whose gaps between ranks widen: a point past a gap moves by all the gap
/// widens, one within it in proportion (beside a box that it widens beside, within the stretch
/// next to the box), so that level and upright runs stay so and no box changes. A wider gap moves
/// only what lies beyond it, as a layout with that gap wider would place it, without laying out
/// again.
class Widening {
 public:
  Widening(const std::vector<RankGap>& gaps, Direction direction);
  /// Where a point goes.
  XY operator()(XY p) const;
  /// Where a point of the widened drawing lay before.
  XY back(XY p) const;

 private:
  struct Piece {
    double from, to, widen;
  };
  std::vector<Piece> pieces_;
  bool across_ = false;
};

/// Widens the gap that holds `p` (along the ranks' axis) beside the boxes nearer `p` by `by`, once
/// for each `round`; answers whether it did.
bool widen_beside_box(std::vector<RankGap>& gaps, XY p, Direction direction, double by, int round);

/// Widens the gap that holds `p` (along the ranks' axis; the nearest gap, when `p` lies beside a
/// box) by `by`, once for each `round` (a gap already widened `round` times stays); answers
/// whether one did.
bool widen_gap_at(std::vector<RankGap>& gaps, XY p, Direction direction, double by, int round);

}  // namespace orvex::diagram::structural
