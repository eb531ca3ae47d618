// The block diagram renderer: Mermaid block-diagram text into one SVG document. It reads blocks
// with an optional bracketed label, arrows between blocks and the column count; gives every block
// the same size, places the blocks on a grid of rows, draws each arrow as a short curve between
// two boxes and writes the SVG in Mermaid's block-diagram shape. Nested blocks, spaces, styles
// and classes are read over. Pure: nothing survives a call.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "diagram/theme.h"

namespace orvex::diagram::block_diagram {

struct BlockDiagram {
  std::vector<std::string> order;                      ///< ids in order of first appearance
  std::map<std::string, std::string> labels;           ///< id → label (the id when none given)
  std::vector<std::pair<std::string, std::string>> edges;  ///< (from id, to id), source order
  std::int32_t columns = -1;                           ///< -1: no valid count, or "auto"
};

/// Parses block-diagram text. Throws orvex::Error carrying a MermaidError (Parse).
BlockDiagram parse_block_beta(std::string_view text);

/// One block's (id, label) from the text of a block: "id" or "id[label]", the label optionally
/// quoted. Throws orvex::Error carrying a Parse MermaidError at `line`.
std::pair<std::string, std::string> parse_block_node(std::string_view text, std::size_t line);

/// A path coordinate: rounded to three decimals, without trailing zeros.
std::string fmt_num(double value);

/// Parses, sizes, places and writes. Throws orvex::Error carrying a MermaidError.
std::string render_block_diagram_to_svg(std::string_view text, const MermaidTheme& theme);

}  // namespace orvex::diagram::block_diagram
