// C4 diagrams (context, container, component, dynamic and deployment views): people, systems,
// containers and components, grouped by boundaries and joined by relations. The parser reads
// positional statements; the layout places elements in rows of at most four, the global ones
// first and then one block per boundary stacked downwards, and draws straight and curved arrows.
#pragma once

#include <cstddef>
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

/// Parses and draws a C4 diagram.
std::string render_c4_diagram_to_svg(std::string_view text, const MermaidTheme& theme);

}  // namespace orvex::diagram::c4_diagram
