// Packet diagram: bit fields on a grid of 32 bits per row, each field a box labelled with its
// name and bit numbers; a field that crosses a row boundary is drawn as one piece per row. A
// name wider than its box wraps within it (a word wider than the box cut), and its row grows to
// hold the lines. The fields must follow each other without gaps from the first row on, and the
// drawing is limited to a fixed number of rows.
// The renderer entry calls it for the keyword "packet-beta".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagram/theme.h"

namespace orvex::diagram::packet_diagram {

struct PacketBlock {
  std::string label;
  std::uint32_t start = 0;  ///< first bit
  std::uint32_t end = 0;    ///< last bit, inclusive
  std::size_t line = 0;     ///< the line that declared it
};

struct PacketDiagram {
  std::optional<std::string> title;
  std::vector<PacketBlock> blocks;  ///< in declaration order, without gaps from bit 0
};

/// Parses a packet diagram. Throws a MermaidError parse error at the first bad line, and at
/// line 1 when there is no block.
PacketDiagram parse_packet(std::string_view text);

/// Parses and draws a packet diagram.
std::string render_packet_diagram_to_svg(std::string_view text);

/// The same for the renderer table: the colours are fixed, so the theme is not used.
inline std::string render_packet_diagram_to_svg(std::string_view text, const MermaidTheme&) {
  return render_packet_diagram_to_svg(text);
}

}  // namespace orvex::diagram::packet_diagram
