// The block diagram renderer: Mermaid block-diagram text into one SVG document. It reads blocks
// (several to a line, each with an optional bracketed label and an optional column span
// "id:2"), arrows between blocks and the column count; gives every block the same size per
// column, places the blocks on a grid of rows, draws each arrow straight between two boxes, or
// through the gaps of the grid where a straight line would cross another block, and writes the
// SVG in Mermaid's block-diagram shape. Nested blocks, spaces, styles and classes are read over.
// Pure: nothing survives a call.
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
  std::map<std::string, std::int32_t> spans;           ///< columns a block takes ("id:2"), when more than one
  std::vector<std::pair<std::string, std::string>> edges;  ///< (from id, to id), source order
  std::int32_t columns = -1;                           ///< -1: no valid count, or "auto"
};

/// Parses block-diagram text. Throws orvex::Error carrying a MermaidError (Parse).
BlockDiagram parse_block_beta(std::string_view text);

/// One block's (id, label) from the text of a block: "id" or "id[label]", the label optionally
/// quoted. Throws orvex::Error carrying a Parse MermaidError at `line`.
std::pair<std::string, std::string> parse_block_node(std::string_view text, std::size_t line);

/// The blocks of a line that holds no arrow: each "id", "id[label]" or either followed by ":n"
/// (n columns), separated by white space outside brackets and quotes. The parser passes over
/// the "space" and "space:n" among them. Throws orvex::Error
/// carrying a Parse MermaidError at `line` for a block without an id.
std::vector<std::string_view> split_blocks(std::string_view text);

/// A path coordinate: rounded to three decimals, without trailing zeros.
std::string fmt_num(double value);

/// Parses, sizes, places and writes. Throws orvex::Error carrying a MermaidError.
std::string render_block_diagram_to_svg(std::string_view text, const MermaidTheme& theme);

}  // namespace orvex::diagram::block_diagram
