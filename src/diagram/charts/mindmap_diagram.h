// Mindmap: the root in the middle, its children on a ring around it in proportion to their leaf
// counts, every deeper level fanned out from its parent in a narrow arc, and curved branches that
// grow thinner with depth. Where nodes would come too close (long texts side by side, crowded
// fans), the branches of the depth where they part are lengthened until every node stands clear.
// Where that still leaves a branch through another node, or spreads the map over more than five
// times the room it needs (long texts, large maps), the map is drawn balanced instead: the root's
// children split into a right and a left side, each a tree growing outwards, subtrees stacked in
// text order, each branch running from its parent's side to its child's in the gap between them.
// Nodes live in one flat list and every walk of the tree uses an explicit stack, so a deeply
// indented text cannot exhaust the call stack.
// The renderer entry calls it for the keyword "mindmap".
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagram/theme.h"

namespace orvex::diagram::mindmap_diagram {

enum class MindmapShape { Default, Square, Rounded, Circle, Bang, Hexagon };

struct MindmapNode {
  std::string text;
  MindmapShape shape = MindmapShape::Default;
  std::optional<std::size_t> section;  ///< the root child this node is or descends from
  std::vector<std::size_t> children;   ///< indices into the node list, in text order
};

// Nodes in text order: a parent always comes before its children; node 0 is the root.
using NodeList = std::vector<MindmapNode>;

/// Parses a mindmap. Throws a MermaidError parse error at the first bad line, and at line 1 when
/// there is no root.
NodeList parse_mindmap(std::string_view source);

/// Parses and draws a mindmap.
std::string render_mindmap_to_svg(std::string_view text);

/// The same for the renderer table: the colours are fixed, so the theme is not used.
inline std::string render_mindmap_to_svg(std::string_view text, const MermaidTheme&) {
  return render_mindmap_to_svg(text);
}

}  // namespace orvex::diagram::mindmap_diagram
