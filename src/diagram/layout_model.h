// The layout of flowcharts and state diagrams: the engine that turns a FlowchartGraph into a
// LayoutResult (a box per node, a polyline per edge, a frame per subgraph, the canvas size) for
// the SVG writer. This header holds the shared model: options, result records, the collection of
// nodes, edges, subgraphs and styles from the syntax tree, node measurement, the layered placement
// entry points and the edge routing steps.
//
// An edge between a subgraph and something inside it runs in the layered layout to a port
// (FramePort) and on from there out through the frame; that route keeps clear of every
// subgraph's title wherever some way out does.
//
// A tree with a start, end, fork or join state is laid out in state mode: narrower characters,
// other sizes for some shapes and wider spacing; it is ranked and placed as a flowchart is. Every
// run is a pure function of the tree and the options.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "diagram/flowchart_ast.h"
#include "diagram/front_matter.h"
#include "diagram/label_box.h"

namespace orvex::diagram {

struct LayoutOptions {
  double node_spacing = 50;
  double rank_spacing = 50;
  double padding = 15;          ///< inner padding of node boxes
  double wrapping_width = 200;  ///< maximum label line width
  double font_size = 14;
};

struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

/// The part of the segment a-c within the box [x0, x1] x [y0, y1], clipped against the box's four
/// sides (a side may lie at infinity): the parameters (t0, t1) of its ends along a-c, 0 at a and 1
/// at c. The part is empty (t0 >= t1) where the segment misses the box or only touches a side.
std::pair<double, double> clip_segment(Point a, Point c, double x0, double y0, double x1, double y1);

/// Whether the segment a-c passes through the open box [x0, x1] x [y0, y1] (the segment clipped
/// against the box's four sides). A segment that only touches a side does not.
bool segment_enters_box(Point a, Point c, double x0, double y0, double x1, double y1);

/// The bounds of the points (left and top at infinity, right and bottom at minus infinity for
/// none).
LabelBox bounds_of_points(const std::vector<Point>& points);

struct NodeInfo {
  std::string id;
  std::string label;  ///< the measured text: the label, else the id
  double width = 0;
  double height = 0;
  std::uint32_t order = 0;  ///< order of first appearance
  NodeShape shape = NodeShape::Rectangle;
};

struct EdgeInfo {
  std::string from;  ///< as written; may name a subgraph
  std::string to;
  std::optional<std::string> label;
  EdgeKind kind = EdgeKind::Arrow;
};

struct SubgraphInfo {
  std::string id;
  std::optional<std::string> label;   ///< the title, else the id
  std::optional<std::string> parent;  ///< the enclosing subgraph
};

struct LayoutNode {
  std::string id;
  std::string label;
  std::optional<std::string> fill;
  std::optional<std::string> stroke;
  double x = 0;  ///< centre
  double y = 0;
  double width = 0;
  double height = 0;
  NodeShape shape = NodeShape::Rectangle;
  std::optional<std::string> color;  ///< the text colour a style statement names
};

struct LayoutEdge {
  std::string from;
  std::string to;
  std::vector<Point> points;  ///< first on the source outline, last on the target outline
  std::optional<std::string> label;
  std::optional<Point> label_position;  ///< centre of the label box; only for non-blank labels
  EdgeKind kind = EdgeKind::Arrow;
};

/// A subgraph's title in its frame's top band: the lines as the writer sets them, centred on the
/// band's first 20/14 of the font size and 1.1 of it apart, each as high as the font.
struct SubgraphTitle {
  double band = 0;    ///< the band's height, at least 24, above the members' margin (0: no title)
  double middle = 0;  ///< from the frame's top to the middle of the lines, centred in the band
  double width = 0;   ///< of the widest line (0: the title draws nothing)
  double height = 0;  ///< from the first line's top to the last line's bottom
};

struct LayoutSubgraph {
  std::string id;
  std::optional<std::string> label;
  double x = 0;  ///< top-left corner
  double y = 0;
  double width = 0;
  double height = 0;
  /// The middle of the title's lines: title_home(), unless the title moved along the band, and
  /// down within it, off an edge or edge label that crosses it.
  Point title_at;
  SubgraphTitle title;
  /// The middle of the frame's top band, where the title's lines are centred.
  Point title_home() const { return {x + width / 2, y + title.middle}; }
};

struct PortNode;
struct PortRoute;

struct LayoutResult {
  std::map<std::string, LayoutNode> nodes;  ///< by id (byte-wise order)
  std::vector<LayoutEdge> edges;            ///< in statement order
  std::vector<LayoutSubgraph> subgraphs;    ///< in declaration order, framed ones only
  double width = 0;
  double height = 0;
};

/// Laid-out nodes by id, iterated in the order the nodes first appeared.
class LayoutNodeTable {
 public:
  void add(LayoutNode node);
  const LayoutNode* find(const std::string& id) const;
  LayoutNode* find(const std::string& id);
  const std::vector<LayoutNode>& list() const { return list_; }
  std::vector<LayoutNode>& list() { return list_; }

 private:
  std::vector<LayoutNode> list_;
  std::unordered_map<std::string, std::size_t> index_;
};

/// A box: left, top, right, bottom (a subgraph's frame, an edge label's box).
struct Frame {
  double x0, y0, x1, y1;
};

struct SubgraphBounds {
  std::unordered_map<std::string, Frame> frames;
  std::vector<LayoutSubgraph> subgraphs;
  /// How far a frame reaches out on either side beyond its members' margin to hold its title.
  std::unordered_map<std::string, double> widened;
};

/// The room a subgraph's title keeps from its frame's sides.
inline constexpr double kTitleMargin = 8;

/// What the layered layout gave back for the edges, by edge index.
struct LayeredRoutes {
  std::unordered_map<std::size_t, std::vector<Point>> points;
  std::unordered_map<std::size_t, Point> label_centres;
  std::unordered_map<std::size_t, Point> ports;  ///< where a FramePort was placed
};

/// An edge between a subgraph and something inside it. The layered layout gets it as an edge
/// between its inner end and a point of no size (the port) on a rank of the subgraph after all its
/// other members (before them, for an edge from the frame), so that the route to it and its label
/// get room as any edge's do; the drawn edge runs on from the port out through the frame, past no
/// member, and back onto it.
struct FramePort {
  std::string id;        ///< the port's node in the layered graph, unlike any id of the diagram
  std::string subgraph;  ///< the subgraph whose frame the edge ends at, which holds the port
  bool outward = false;  ///< the edge runs from the frame to its inner end
};

using EdgePair = std::pair<std::string, std::string>;

/// The values a move in place changed, to put them back.
struct PlacementUndo {
  std::vector<std::pair<Point*, Point>> points;
  std::vector<std::pair<std::vector<Point>*, std::vector<Point>>> routes;
  void restore();
};

/// Node, subgraph and edge positions from the layered layout, before the corrections.
struct LayeredPlacement {
  std::unordered_map<std::string, Point> positions;  ///< nodes and subgraphs
  LayeredRoutes routes;
};

class LayoutEngine {
 public:
  /// Collects the tree's nodes, edges, subgraphs and styles.
  LayoutEngine(const FlowchartGraph& graph, LayoutOptions options);

  /// The complete layout: layered placement, corrections, frames, routes and the final shift.
  LayoutResult compute_with_dagre() const;

  /// Box size of a node with this text and shape.
  std::pair<double, double> measure_node(std::string_view text, NodeShape shape) const;
  /// Label box size, or nothing for a blank label.
  std::optional<std::pair<double, double>> edge_label_dimensions(std::string_view label) const;
  /// The box the label is drawn in (text_width.h), which the layout keeps free of other edges and
  /// boxes; nothing for a blank label.
  std::optional<std::pair<double, double>> edge_label_box(std::string_view label) const;
  /// That box about its centre; nothing for a blank label.
  std::optional<Frame> edge_label_box_at(std::string_view label, Point centre) const;
  /// (fill, stroke) from the last style statement for the node.
  std::pair<std::optional<std::string>, std::optional<std::string>> get_node_colors(
      const std::string& id) const;
  /// The "color" of the last style statement for the node (its first such pair).
  std::optional<std::string> get_node_text_color(const std::string& id) const;
  /// Direct member nodes of the subgraph, by order of first appearance.
  std::vector<std::string> nodes_in_subgraph_by_order(const std::string& subgraph_id) const;

  bool is_state_diagram() const { return is_state_diagram_; }
  Direction direction() const { return graph_.direction; }
  const LayoutOptions& options() const { return options_; }
  const std::unordered_map<std::string, NodeInfo>& nodes() const { return nodes_; }
  const std::vector<EdgeInfo>& edges() const { return edges_; }
  const std::vector<SubgraphInfo>& subgraphs() const { return subgraphs_; }
  const std::unordered_map<std::string, std::string>& node_parent() const { return node_parent_; }
  bool is_subgraph(const std::string& id) const { return subgraph_ids_.count(id) != 0; }
  /// Whether `inner` (a node or a subgraph) lies inside the subgraph `outer`, at any depth.
  bool nested_in(const std::string& inner, const std::string& outer) const;
  /// The ports of the edges between a subgraph and something inside it, by edge index.
  const std::unordered_map<std::size_t, FramePort>& frame_ports() const { return ports_; }

  // Placement steps.

  /// Edges that close cycles, as (from, to) pairs.
  std::set<EdgePair> detect_back_edges() const;
  /// Where an edge to or from a subgraph attaches in the layered graph: a member node, or
  /// nothing for a subgraph without members. Other ids come back unchanged.
  std::optional<std::string> dagre_edge_endpoint(const std::string& id, bool is_source) const;
  /// Subgraph ids children first: each root's tree walked depth first in collection order, every
  /// subgraph after its descendants, every id once.
  std::vector<std::string> subgraph_ids_children_first() const;
  /// Subgraph ids in the order they are added to the layered graph: every subgraph before its
  /// descendants, the last root first (subgraph_ids_children_first reversed).
  std::vector<std::string> subgraph_ids_in_mermaid_order() const;
  /// Runs the layered graph layout and reads back positions, routes and label centres.
  LayeredPlacement run_layered_layout(const std::set<EdgePair>& back_edges) const;
  /// Everything after the layered layout: subgraph centring, layout nodes, frames, routes,
  /// shift and canvas.
  LayoutResult finish_layout(LayeredPlacement placement) const;

  // Routing steps.

  /// The frames around the subgraphs' members, the frame ports and their edges' labels (given
  /// the layered routes) included, each as wide as its title; with `title_clear_of_routes`, also
  /// wide enough that its title can stand clear of the routes of its members' edges.
  SubgraphBounds compute_subgraph_bounds(const LayoutNodeTable& nodes, const LayeredRoutes* routes = nullptr,
                                         bool title_clear_of_routes = false) const;
  std::optional<LayoutEdge> route_edge(std::size_t index, const LayoutNodeTable& nodes,
                                       const std::vector<LayoutSubgraph>& subgraphs,
                                       const LayeredRoutes& routes) const;
  std::optional<LayoutNode> layout_endpoint_node(const LayoutNodeTable& nodes,
                                                 const std::vector<LayoutSubgraph>& subgraphs,
                                                 const std::string& id) const;
  std::vector<Point> compute_edge_points_with_obstacles(const LayoutNode& source,
                                                        const LayoutNode& target,
                                                        const LayoutNodeTable& nodes) const;
  std::vector<Point> compute_back_edge_points(const LayoutNode& source, const LayoutNode& target,
                                              bool vertical, const LayoutNodeTable& nodes) const;
  std::vector<Point> straighten_if_aligned(std::vector<Point> points, const LayoutNode& source,
                                           const LayoutNode& target, bool vertical,
                                           const LayoutNodeTable& nodes) const;
  /// The route of an edge between a subgraph and a node or subgraph inside it: from the inner
  /// box's side nearest to a side of the frame that it can reach without crossing a node, out
  /// through the frame, and back onto it from outside, square to it.
  std::vector<Point> route_to_enclosing_frame(const LayoutNode& inner, const LayoutNode& outer,
                                              const LayoutNodeTable& nodes,
                                              const std::vector<LayoutSubgraph>& subgraphs = {}) const;
  /// Moves each title within its frame's top band, as little as it can, off the edges and edge
  /// labels that cross it in the middle.
  void place_subgraph_titles(std::vector<LayoutSubgraph>& subgraphs, const std::vector<LayoutEdge>& edges) const;
  static void trim_cluster_interior_points(std::vector<Point>& points, const LayoutNode& source,
                                           const LayoutNode& target, bool source_is_subgraph,
                                           bool target_is_subgraph);
  static Point connection_point_on_node(const LayoutNode& box, Point p);
  static Point connection_point_towards(const LayoutNode& box, Point p);
  static Point edge_label_midpoint(const std::vector<Point>& points);
  /// Spreads the ends of the routes that meet one side of a node along it and squares every
  /// end with its side (ports.h).
  void spread_edge_ends(std::vector<LayoutEdge>& edges, const LayoutNodeTable& nodes) const;
  /// Takes each route off the nodes it runs through that are not its ends (ports.h); then a route
  /// still through such a node, or through a frame that holds neither of its ends, onto a way
  /// round them all (clear_way.h); and a label on a stretch taken elsewhere to the middle of the
  /// new route.
  void keep_routes_off_nodes(std::vector<LayoutEdge>& edges, const LayoutNodeTable& nodes,
                             const std::vector<LayoutSubgraph>& subgraphs) const;
  /// Takes each route that runs through a frame holding neither of its ends round that frame,
  /// close along its sides, the shorter way that meets no node and no other such frame.
  void route_round_frames(std::vector<LayoutEdge>& edges, const LayoutNodeTable& nodes,
                          const std::vector<LayoutSubgraph>& subgraphs) const;
  /// Moves each edge label that lies on an arrowhead (another edge's or its own) along its own
  /// route to the nearest place where it lies on no arrowhead, node or other label and stays on
  /// the same side of every frame; a label with no such place stays where it is.
  void keep_labels_off_heads(std::vector<LayoutEdge>& edges, const LayoutNodeTable& nodes,
                             const std::vector<LayoutSubgraph>& subgraphs) const;

 private:
  /// Positions in subgraphs_ of each subgraph's direct children, by parent id, in collection
  /// order.
  std::unordered_map<std::string, std::vector<std::size_t>> subgraph_children() const;
  void collect_nodes_and_edges();
  /// The nodes as ports.h sees them, in the table's order.
  std::vector<PortNode> port_nodes(const LayoutNodeTable& nodes) const;
  /// The routes of the edges as ports.h sees them, with their ends' places in the table.
  std::vector<PortRoute> port_routes(std::vector<LayoutEdge>& edges, const LayoutNodeTable& nodes) const;
  void place_frame_ports();
  /// The outermost subgraph that holds `inner` (a node or a subgraph, itself included when it is
  /// a subgraph) but neither holds nor is `other`; nothing when there is none.
  std::optional<std::string> outermost_left(const std::string& inner, const std::string& other) const;
  void ensure_node_exists(const std::string& id);
  double text_font_size() const;
  double char_width() const;
  std::pair<double, double> text_metrics(std::string_view text) const;
  std::vector<std::string> nodes_by_order() const;
  void center_nodes_in_subgraphs(LayeredPlacement& placement) const;
  /// Makes room beside each frame widened to hold its title: what lies left of its members moves
  /// left, what lies right of them right, so that the wider frame meets nothing new; and above
  /// each title's band, which reaches up beyond its members. Gives back the frames as they then
  /// stand.
  SubgraphBounds make_room_for_titles(LayeredPlacement& placement) const;
  /// How far what lies above the frame `id`, across its width, must move up to clear its title's
  /// band; `below` is set to the top of the frame's members' margin, under which nothing moves.
  double room_above_title(const SubgraphBounds& bounds, const std::string& id, const LayeredPlacement& placement,
                          double& below) const;
  bool boxes_stay_clear(const LayeredPlacement& placement) const;
  /// Moves one subgraph's members, and the routes and labels between them, by `shift` across
  /// the ranks, in place; the result puts them back. `ends` holds each edge's ends as the layered
  /// layout saw them (a member for a subgraph).
  PlacementUndo shift_in_place(LayeredPlacement& placement, const std::string& subgraph,
                               double shift, bool vertical, const std::vector<EdgePair>& ends) const;
  bool shift_is_clear(const LayeredPlacement& moved, const std::string& subgraph,
                      const std::vector<EdgePair>& ends) const;
  bool members_clear_of_routes(const LayeredPlacement& moved, const std::string& subgraph,
                               const std::vector<EdgePair>& ends, const LayoutNodeTable& table,
                               const SubgraphBounds& bounds) const;
  /// Each edge's ends in the layered layout: a subgraph's member in place of the subgraph.
  std::vector<EdgePair> layered_ends() const;
  /// Whether `subgraph` is the node's own (innermost) subgraph, or the subgraph of the frame port
  /// `id`.
  bool directly_in(const std::string& id, const std::string& subgraph) const;
  /// The layout nodes at the placement's centres, in order of first appearance.
  LayoutNodeTable node_table(const LayeredPlacement& placement) const;

  const FlowchartGraph& graph_;
  LayoutOptions options_;
  bool is_state_diagram_ = false;
  std::vector<EdgeInfo> edges_;
  std::vector<SubgraphInfo> subgraphs_;
  /// The subgraph ids: from the start every id of a subgraph with contents anywhere in the tree,
  /// so that it names the subgraph also in the statements before the subgraph's own; an empty
  /// subgraph's id from its statement on (before it, the id is a node, which draws its name).
  std::set<std::string> subgraph_ids_;
  std::unordered_map<std::string, NodeInfo> nodes_;
  std::unordered_map<std::string, std::vector<std::string>> outgoing_;
  std::unordered_map<std::string, std::vector<std::string>> incoming_;
  std::unordered_map<std::string, std::string> node_parent_;
  std::unordered_map<std::string, std::vector<std::pair<std::string, std::string>>> styles_;
  std::uint32_t next_order_ = 0;
  std::unordered_map<std::size_t, FramePort> ports_;
  std::unordered_map<std::string, std::size_t> port_edges_;  ///< port id to edge index
  /// The label boxes measured so far, by text (an engine serves one layout on one thread).
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  mutable std::unordered_map<std::string, std::optional<std::pair<double, double>>, TextHash, std::equal_to<>>
      label_boxes_;
};

/// True when some node statement, at any depth, is a start, end, fork or join state.
bool graph_contains_state_shapes(const std::vector<Statement>& statements);

/// Layout with the default options (state diagrams, and flowcharts on the default route).
LayoutResult compute_layout(const FlowchartGraph& graph);

/// Layout with the front matter's spacing, padding, wrapping width and font size. Throws the
/// configuration MermaidError for a setting no drawing can use (refuse_undrawable_settings).
LayoutResult compute_layout_with_config(const FlowchartGraph& graph, const RenderConfig& config);

/// Euclidean distance.
double distance(Point a, Point b);

/// The straight run an arrow's end keeps into its box: the head and a straight stretch before it
/// (svg_writer.h draws it straight). The layered layout is asked for it, and the ends are squared
/// to it.
inline constexpr double kArrowStub = 20;

/// Whether an edge of this kind ends in an arrowhead.
inline bool has_arrowhead(EdgeKind kind) {
  return kind == EdgeKind::Arrow || kind == EdgeKind::DottedArrow || kind == EdgeKind::ThickArrow;
}

/// The point halfway along a polyline: (0, 0) without points, the first point when the line is
/// shorter than 0.001.
Point polyline_midpoint(const std::vector<Point>& points);

}  // namespace orvex::diagram
