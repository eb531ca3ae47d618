// Pieces shared by the class, block, requirement and entity-relationship renderers: the direction
// statement, text escaping with a named apostrophe, number texts, the layered layout graph they
// all build the same way, and a bounding box accumulator. Everything here is pure.
#pragma once

#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagram/svg_text.h"
#include "layout/records.h"

namespace orvex::diagram::structural {

/// The flow of a laid-out diagram.
enum class Direction { TopToBottom, BottomToTop, LeftToRight, RightToLeft };

/// Reads a direction value (ASCII letter case ignored): "TD" or "TB", "BT", "LR", "RL".
std::optional<Direction> parse_direction(std::string_view value);

/// The layered layout's rank direction for `direction`: "tb", "bt", "lr" or "rl".
std::string rank_direction(Direction direction);

/// The escape of class, block, requirement and entity-relationship text: the apostrophe as
/// "&apos;".
inline std::string escape_xml_named(std::string_view text) {
  return escape_xml(text, Apostrophe::Named);
}

/// Shortest round-trip text of `value`, whole numbers without a decimal point.
std::string num(double value);

/// A directed multigraph, not compound, with the given spacing and margins of 8 on both axes.
layout::Graph new_layout_graph(Direction direction, float node_separation, float edge_separation,
                               float rank_separation);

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

}  // namespace orvex::diagram::structural
