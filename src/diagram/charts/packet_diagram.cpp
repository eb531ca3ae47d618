/*
 * Turns the text of a packet diagram into an SVG of bit fields laid out in rows of 32 bits.
 * Control runs one way: the lines after the header become a title and a list of blocks, the whole
 * list is checked for gaps and length, and the blocks are then cut into pieces at the row edges.
 * Rendering first wraps every label to learn how much each row must grow, since the canvas height
 * has to be known before the first element is written. It then draws the rows from top to bottom
 * and the title last.
 */
#include "diagram/charts/packet_diagram.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "diagram/number_format.h"
#include "diagram/source_text.h"
#include "diagram/svg_text.h"
#include "diagram/text_width.h"
#include "diagram/unicode.h"

namespace orvex::diagram::packet_diagram {
namespace {

constexpr std::uint64_t kBitsPerRow = 32;
// Geometry: each bit is a column kBitWidth wide; rows of boxes kRowHeight apart, the first
// kTopMargin from the top; boxes are kBoxHeight high and kBoxGap narrower than their columns.
constexpr double kBitWidth = 32;
// Leaves 15 between one row's boxes and the next, and the bit numbers are drawn in that gap.
constexpr double kRowHeight = 47;
constexpr double kTopMargin = 15;
constexpr double kBoxHeight = 32;
constexpr double kBoxGap = 5;
// 32 columns of 32 take 1024 and boxes start at x = 1, so a change to kBitsPerRow or kBitWidth
// needs a new value here.
constexpr double kCanvasWidth = 1026;
constexpr double kTitleBand = 32;     // taken off the height when there is no title
constexpr double kTitleLift = 23.5;   // title baseline above the bottom
constexpr double kNumberLift = 2;     // bit numbers above their box
// A label (12 px) takes kLabelColumnWidth per column; one wider than its box wraps onto lines
// kLabelLineStep apart, a word wider than the box cut at its width, and every box of its row
// grows by kLabelLineStep per line past the first.
constexpr double kLabelColumnWidth = 0.55 * 12;
constexpr double kLabelLineStep = 12 * 1.2;
// Rows drawn at most: 32768 bits, far more than any protocol header.
constexpr std::uint64_t kMaxRows = 1024;

// The part of one block that lies in a single row; start and end are absolute bit numbers, both
// inclusive.
struct PacketPiece {
  // Borrowed from the PacketBlock, so the block list must outlive the pieces and must not be
  // resized while they are in use.
  const std::string* label;
  std::uint64_t start;
  std::uint64_t end;
};

std::string escape(std::string_view text) {
  return escape_xml(text, Apostrophe::Named);
}

// Reads "start-end: label" or "bit: label". Only the first colon splits the line, so a label may
// contain more of them.
PacketBlock parse_block(std::string_view t, std::size_t line) {
  std::size_t colon = t.find(':');
  if (colon == std::string_view::npos) {
    fail_parse(line, "Invalid packet block: " + std::string(t));
  }
  std::string_view range = trim(t.substr(0, colon));
  std::string_view label = trim(t.substr(colon + 1));
  if (label.empty()) fail_parse(line, "Packet block label cannot be empty");
  // Strips one matching pair of quotes. The size test keeps a lone quote character from making
  // size() - 2 wrap around. The empty check has already run, so a label written as "" is accepted
  // and stays empty.
  if (label.size() >= 2 && (label.front() == '"' || label.front() == '\'') &&
      label.back() == label.front()) {
    label = label.substr(1, label.size() - 2);
  }
  PacketBlock block;
  block.label = std::string(label);
  block.line = line;
  std::size_t dash = range.find('-');
  if (dash == std::string_view::npos) {
    std::optional<std::uint32_t> bit = parse_uint32(trim(range));
    if (!bit) fail_parse(line, "Invalid packet bit index: " + std::string(range));
    // A single bit is a range whose ends are equal, which later selects the one-number drawing.
    block.start = block.end = *bit;
    return block;
  }
  std::string_view start_text = range.substr(0, dash);
  std::string_view end_text = range.substr(dash + 1);
  std::optional<std::uint32_t> start = parse_uint32(trim(start_text));
  if (!start) fail_parse(line, "Invalid packet start: " + std::string(start_text));
  std::optional<std::uint32_t> end = parse_uint32(trim(end_text));
  if (!end) fail_parse(line, "Invalid packet end: " + std::string(end_text));
  if (*end < *start) {
    fail_parse(line, fmt::format("Packet block {}-{} is invalid (end < start)", *start, *end));
  }
  block.start = *start;
  block.end = *end;
  return block;
}

// Fields must follow each other, the first one starting in the first row, and stay within the
// row limit.
void check_blocks(const std::vector<PacketBlock>& blocks) {
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const PacketBlock& block = blocks[i];
    std::uint64_t expected = i == 0 ? 0 : std::uint64_t{blocks[i - 1].end} + 1;
    // The first block may begin at any bit from 0 to 31, while every later one must begin right
    // after its predecessor: after 0-15 only 16 is accepted. split_rows depends on both rules,
    // because its first boundary is 32 and it never skips a row.
    bool placed = i == 0 ? block.start < kBitsPerRow : block.start == expected;
    if (!placed) {
      fail_parse(1, fmt::format("Packet block {}-{} is not contiguous. It should start from {}.",
                                block.start, block.end, expected));
    }
    // Bit 32767 is in row 1023, the last one allowed. The check runs before splitting, so a huge
    // end value cannot make split_rows build millions of pieces.
    if (block.end / kBitsPerRow >= kMaxRows) {
      fail_parse(block.line, fmt::format("Packet block {}-{} needs more than {} rows",
                                         block.start, block.end, kMaxRows));
    }
  }
}

std::vector<std::vector<PacketPiece>> split_rows(const std::vector<PacketBlock>& blocks) {
  std::vector<std::vector<PacketPiece>> rows;
  std::vector<PacketPiece> current;
  // First bit of the next row. With blocks 0-15 and 16-47, the second crosses 32 and gives 16-31,
  // which closes the row, then 32-47 in a new row with the boundary at 64.
  std::uint64_t boundary = kBitsPerRow;
  for (const PacketBlock& block : blocks) {
    std::uint64_t start = block.start;
    const std::uint64_t end = block.end;
    while (true) {
      bool crosses = boundary < end + 1;
      std::uint64_t piece_end = crosses ? boundary - 1 : end;
      current.push_back({&block.label, start, piece_end});
      // Also true for a block that ends exactly on the row edge, such as 0-31, which closes its
      // row without crossing.
      if (piece_end + 1 == boundary) {
        rows.push_back(std::move(current));
        // A moved-from vector has unspecified contents, so it is cleared before reuse.
        current.clear();
        boundary += kBitsPerRow;
      }
      if (!crosses) break;
      start = piece_end + 1;
    }
  }
  if (!current.empty()) rows.push_back(std::move(current));
  return rows;
}

}  // namespace

PacketDiagram parse_packet(std::string_view text) {
  PacketDiagram diagram;
  const std::vector<SourceLine> lines = declared_content_lines(text, "packet-beta");
  // Skips the header line, so the list must hold at least that one.
  for (const SourceLine& line : std::span(lines).subspan(1)) {
    std::string_view t = line.text;
    if (t.starts_with("title ")) {
      std::string_view rest = trim(t.substr(6));
      // A later title replaces an earlier one, but a blank one leaves it in place.
      if (!rest.empty()) diagram.title = std::string(rest);
      continue;
    }
    diagram.blocks.push_back(parse_block(t, line.number));
  }
  if (diagram.blocks.empty()) fail_parse(1, "Packet diagram requires at least one block");
  check_blocks(diagram.blocks);
  return diagram;
}

std::string render_packet_diagram_to_svg(std::string_view text) {
  const PacketDiagram diagram = parse_packet(text);
  const std::vector<std::vector<PacketPiece>> rows = split_rows(diagram.blocks);

  // Each piece's label lines, and each row's extra height for its tallest label.
  std::vector<std::vector<std::vector<std::string>>> lines(rows.size());
  std::vector<double> extra(rows.size(), 0);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (const PacketPiece& piece : rows[r]) {
      // Must match the width drawn below, or labels would wrap for a different box. Eight bits
      // give 8 * 32 - 5 = 251.
      const double w = static_cast<double>(piece.end - piece.start + 1) * kBitWidth - kBoxGap;
      lines[r].push_back(fitted_lines(*piece.label, w, kLabelColumnWidth, 1));
      // Three lines add 2 * 14.4 = 28.8 to the row. Each label needs at least one line here, as
      // size() - 1 is unsigned.
      extra[r] = std::max(extra[r], static_cast<double>(lines[r].back().size() - 1) * kLabelLineStep);
    }
  }
  double grown = 0;
  for (double e : extra) grown += e;

  // One ungrown row gives 2 * 47 = 94 with a title and 62 without.
  const double height =
      static_cast<double>(rows.size() + 1) * kRowHeight - (diagram.title ? 0 : kTitleBand) + grown;
  std::string svg = "<svg xmlns=\"" + std::string(kSvgNamespace) +
                    "\" viewBox=\"0 0 " + num(kCanvasWidth) + " " + num(height) +
                    "\" style=\"background-color: white;\">";
  svg += "<style>.packetByte{font-size:10px;}.packetByte.start{fill:black;}"
         ".packetByte.end{fill:black;}.packetLabel{fill:black;font-size:12px;}"
         ".packetTitle{fill:black;font-size:14px;}"
         ".packetBlock{stroke:black;stroke-width:1;fill:#efefef;}</style>";
  svg += "<g>";
  double y = kTopMargin;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const double box_height = kBoxHeight + extra[r];
    for (std::size_t k = 0; k < rows[r].size(); ++k) {
      const PacketPiece& piece = rows[r][k];
      const std::vector<std::string>& label = lines[r][k];
      double x = static_cast<double>(piece.start % kBitsPerRow) * kBitWidth + 1;
      double w = static_cast<double>(piece.end - piece.start + 1) * kBitWidth - kBoxGap;
      // Centres the stack of lines in the grown box: three lines in a box 60.8 high at y = 15
      // start at 31, which puts the middle one at 45.4.
      const double first_line =
          y + box_height / 2 - static_cast<double>(label.size() - 1) * kLabelLineStep / 2;
      svg += "<rect class=\"packetBlock\" x=\"" + num(x) + "\" y=\"" + num(y) + "\" width=\"" +
             num(w) + "\" height=\"" + num(box_height) + "\"/>";
      svg += "<text class=\"packetLabel\" x=\"" + num(x + w / 2) + "\" y=\"" + num(first_line) +
             "\" text-anchor=\"middle\" dominant-baseline=\"middle\">" +
             stacked_lines(label, num(x + w / 2), num(kLabelLineStep), Apostrophe::Named) + "</text>";
      // One bit gets a single centred number, since start and end numbers would repeat the same
      // value in a narrow box.
      if (piece.start == piece.end) {
        svg += "<text class=\"packetByte start\" x=\"" + num(x + w / 2) + "\" y=\"" +
               num(y - kNumberLift) +
               "\" text-anchor=\"middle\" dominant-baseline=\"auto\">" +
               std::to_string(piece.start) + "</text>";
      } else {
        svg += "<text class=\"packetByte start\" x=\"" + num(x) + "\" y=\"" + num(y - kNumberLift) +
               "\" text-anchor=\"start\" dominant-baseline=\"auto\">" +
               std::to_string(piece.start) + "</text>";
        svg += "<text class=\"packetByte end\" x=\"" + num(x + w) + "\" y=\"" +
               num(y - kNumberLift) +
               "\" text-anchor=\"end\" dominant-baseline=\"auto\">" + std::to_string(piece.end) +
               "</text>";
      }
    }
    y += kRowHeight + extra[r];
  }
  svg += "</g>";
  // Written even without a title, as an empty element that shows nothing.
  svg += "<text class=\"packetTitle\" x=\"" + num(kCanvasWidth / 2) + "\" y=\"" +
         num(height - kTitleLift) +
         "\" text-anchor=\"middle\" dominant-baseline=\"middle\">" +
         (diagram.title ? escape(*diagram.title) : std::string()) + "</text>";
  svg += "</svg>";
  return svg;
}

}  // namespace orvex::diagram::packet_diagram
