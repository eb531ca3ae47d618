// C4 diagrams (context, container, component, dynamic and deployment views): people, systems,
// containers and components, grouped by boundaries and joined by relations. The parser reads
// positional statements; the layout places elements in rows of at most four, the global ones
// first and then one block per boundary stacked downwards, and routes every relation in level and
// upright runs around the elements it does not end on, its texts on a place clear of every
// element and, where the line has room, of the other lines and the boundaries' sides
// (c4_routing.h), beside its line where no other comes nearer; a long label that finds no such
// room on one line wraps, and texts beside an upright run stand against their box's side that
// faces it. A boundary widens to
// hold its title, and a title wider than the drawing's rows (kWidestTitle) wraps, the boundary's
// elements moving down to make room; so does the diagram's title above the drawing. The relations' texts are drawn after every line, each on an opaque box,
// so that no line shows through their letters. Relation lines, their arrowheads and boundary
// frames take the theme's line colour, so they stand out from a dark page as from a light one.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagram/theme.h"

namespace orvex::diagram::c4_diagram {

struct C4Shape {
  std::string alias;
  std::string shape_type;  ///< "person", "external_system_db", ...
  std::string label;
  std::string techn;  ///< containers and components only
  std::string descr;
  std::string parent_boundary;  ///< "global" outside every boundary
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

struct C4Boundary {
  std::string alias;
  std::string label;
  std::string boundary_type;
  std::string parent_boundary;  ///< empty for the implicit global boundary
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  std::vector<std::string> label_lines;  ///< the label as drawn: wrapped where wider than the drawing
};

struct C4Rel {
  std::string rel_type;  ///< "rel" or "birel"
  std::string from;
  std::string to;
  std::string label;
  std::string techn;
};

struct C4Diagram {
  std::string diagram_type;  ///< the header keyword as written
  std::string title;
  std::vector<C4Shape> shapes;
  std::vector<C4Boundary> boundaries;  ///< the implicit "global" boundary first
  std::vector<C4Rel> rels;
};

/// Parses a C4 diagram. Throws a MermaidError parse error when the header is missing or wrong;
/// statements it does not know are skipped.
C4Diagram parse_c4_diagram(std::string_view text);

/// The extent of one placement area and of its current row.
struct C4Bounds {
  double area_start_x = 50;
  double area_stop_x = 50;
  double area_start_y = 10;
  double area_stop_y = 10;
  double width_limit = 800;
  double row_start_x = 50;
  double row_stop_x = 50;
  double row_start_y = 10;
  double row_stop_y = 10;
  std::size_t row_count = 0;
};

/// Sizes each shape from its texts and places it in the rows of `bounds`, which grows to hold
/// them (and by a margin of 50 at the end).
void layout_shapes_in_bounds(C4Bounds& bounds, std::vector<C4Shape>& shapes);

struct C4Point {
  double x;
  double y;
  friend bool operator==(const C4Point&, const C4Point&) = default;
};

/// Where the line from the box (x, y, width, height) towards `target` leaves the box.
C4Point get_intersect_point(double x, double y, double width, double height, C4Point target);

/// An area of the drawing: left, top, right, bottom.
struct C4Box {
  double left = 0;
  double top = 0;
  double right = 0;
  double bottom = 0;
};

/// One relation as drawn: its line, first point on the source's outline and last on the
/// target's, and its texts centred on (label_x, label_y) over an opaque box.
struct C4RelationLayout {
  std::size_t rel = 0;  ///< its index in `rels`
  std::vector<C4Point> points;
  std::string label;  ///< as written, numbered in a dynamic diagram
  std::vector<std::string> label_lines;  ///< the label as drawn: one line, or wrapped to find room
  std::string techn;  ///< "[techn]", or empty
  double label_x = 0;
  double label_y = 0;
  std::optional<C4Box> box;  ///< none when both texts are empty
};

/// A diagram laid out: its elements and boundaries placed, its relations routed (those whose
/// ends are both known, in order).
struct C4Layout {
  C4Diagram diagram;
  std::vector<C4RelationLayout> relations;
};

/// What an element covers when drawn: its box, and the caps of a cylinder or a queue beyond it.
C4Box extent_of(const C4Shape& shape);

/// Parses and lays out a C4 diagram.
C4Layout layout_c4_diagram(std::string_view text);

/// Parses and draws a C4 diagram.
std::string render_c4_diagram_to_svg(std::string_view text, const MermaidTheme& theme);

}  // namespace orvex::diagram::c4_diagram
