/*
 * Checks the SVG text drawn for packet diagrams: one whole document is compared exactly, and later
 * tests search for the fragments that matter to them. The expected numbers share one geometry: 32
 * bits to a row, 32 units to a bit, boxes 5 units narrower than their bits, and rows 47 apart
 * while labels fit on one line. Malformed input is compared as a typed error with its line number.
 * The last test measures text and shapes instead of fixed coordinates, because wrapped labels
 * change the row heights.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diagram/charts/packet_diagram.h"
#include "diagram/render.h"
#include "svg_text_boxes.h"
#include "test_util.h"

namespace orvex::diagram::packet_diagram {
namespace {

using test::mermaid_error_of;

// The golden test compares the whole document, so any change to this CSS text breaks it; the
// fragment searches don't depend on it. As a std::string it can be joined to the literals around
// it with +.
const std::string kStyle =
    "<style>.packetByte{font-size:10px;}.packetByte.start{fill:black;}.packetByte.end{fill:"
    "black;}.packetLabel{fill:black;font-size:12px;}.packetTitle{fill:black;font-size:14px;}"
    ".packetBlock{stroke:black;stroke-width:1;fill:#efefef;}</style>";

TEST(PacketDiagram, OneBlockGolden) {
  // Going through the general entry point also checks that the declaration selects the packet
  // renderer.
  EXPECT_EQ(render_mermaid_to_svg("packet-beta\n0-15: Source Port\n"),
            "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 1026 62\" style=\"background-color: white;\">" +
                kStyle +
                "<g><rect class=\"packetBlock\" x=\"1\" y=\"15\" width=\"507\" height=\"32\"/>"
                "<text class=\"packetLabel\" x=\"254.5\" y=\"31\" text-anchor=\"middle\" "
                "dominant-baseline=\"middle\">Source Port</text>"
                "<text class=\"packetByte start\" x=\"1\" y=\"13\" text-anchor=\"start\" "
                "dominant-baseline=\"auto\">0</text>"
                "<text class=\"packetByte end\" x=\"508\" y=\"13\" text-anchor=\"end\" "
                "dominant-baseline=\"auto\">15</text></g>"
                "<text class=\"packetTitle\" x=\"513\" y=\"38.5\" text-anchor=\"middle\" "
                "dominant-baseline=\"middle\"></text></svg>");
}

TEST(PacketDiagram, TitleAndOneBitField) {
  // The input also covers a comment before the declaration, extra words after it, and labels in
  // double and single quotes.
  std::string svg = render_packet_diagram_to_svg(
      "%% header\npacket-beta extra\ntitle  IP <v4> \n0-7: \"a\"\n8: flag\n9-10: ''\n");
  // One row with a title takes the full 2 * 47 = 94; without a title the height is 32 less, as in
  // the 62 of the golden document.
  EXPECT_NE(svg.find("viewBox=\"0 0 1026 94\""), std::string::npos);
  // The spaces around the title are trimmed and its angle brackets escaped, since raw ones would
  // be read as markup.
  EXPECT_NE(svg.find("<text class=\"packetTitle\" x=\"513\" y=\"70.5\" text-anchor=\"middle\" "
                     "dominant-baseline=\"middle\">IP &lt;v4&gt;</text>"),
            std::string::npos);
  // Bit 8: x = 8 * 32 + 1, width 27, one number centred over the box.
  EXPECT_NE(svg.find("<rect class=\"packetBlock\" x=\"257\" y=\"15\" width=\"27\" height=\"32\"/>"
                     "<text class=\"packetLabel\" x=\"270.5\" y=\"31\" text-anchor=\"middle\" "
                     "dominant-baseline=\"middle\">flag</text><text class=\"packetByte start\" "
                     "x=\"270.5\" y=\"13\" text-anchor=\"middle\" dominant-baseline=\"auto\">8"
                     "</text><rect"),
            std::string::npos);
  // The quotes around a label are not drawn.
  EXPECT_NE(svg.find("dominant-baseline=\"middle\">a</text>"), std::string::npos);
  // A quoted empty label is accepted and drawn as empty text, while a label of blanks alone is an
  // error. The field starts at bit 9: 9 * 32 + 1 = 289.
  EXPECT_NE(svg.find("dominant-baseline=\"middle\"></text><text class=\"packetByte start\" "
                     "x=\"289\""),
            std::string::npos);
}

TEST(PacketDiagram, FieldsAcrossRows) {
  // B covers 64 bits from the start of the second row, so it is drawn as two full-width pieces.
  std::string svg = render_packet_diagram_to_svg("packet-beta\n0-31: A\n32-95: B\n");
  // Three rows: H = 4 * 47 - 32.
  EXPECT_NE(svg.find("viewBox=\"0 0 1026 156\""), std::string::npos);
  // Each piece repeats the label but shows its own first and last bit, here 32 and 63 instead of
  // 32 and 95.
  const std::string row1 =
      "<rect class=\"packetBlock\" x=\"1\" y=\"62\" width=\"1019\" height=\"32\"/><text "
      "class=\"packetLabel\" x=\"510.5\" y=\"78\" text-anchor=\"middle\" "
      "dominant-baseline=\"middle\">B</text><text class=\"packetByte start\" x=\"1\" y=\"60\" "
      "text-anchor=\"start\" dominant-baseline=\"auto\">32</text><text class=\"packetByte end\" "
      "x=\"1020\" y=\"60\" text-anchor=\"end\" dominant-baseline=\"auto\">63</text>";
  // The same piece one row further down: every y is 47 larger.
  const std::string row2 =
      "<rect class=\"packetBlock\" x=\"1\" y=\"109\" width=\"1019\" height=\"32\"/><text "
      "class=\"packetLabel\" x=\"510.5\" y=\"125\" text-anchor=\"middle\" "
      "dominant-baseline=\"middle\">B</text><text class=\"packetByte start\" x=\"1\" y=\"107\" "
      "text-anchor=\"start\" dominant-baseline=\"auto\">64</text><text class=\"packetByte end\" "
      "x=\"1020\" y=\"107\" text-anchor=\"end\" dominant-baseline=\"auto\">95</text>";
  // Searching for the joined text proves that the pieces follow each other directly and that the
  // second closes the group.
  EXPECT_NE(svg.find(row1 + row2 + "</g>"), std::string::npos);
  // The empty title keeps its place above the bottom edge: 156 - 23.5 = 132.5.
  EXPECT_NE(svg.find("y=\"132.5\""), std::string::npos);

  // A first field may start inside the first row; the row is then only partly filled.
  svg = render_packet_diagram_to_svg("packet-beta\n30-33: C\n");
  // Bits 30 and 31 end the first row: x = 30 * 32 + 1 = 961, width 2 * 32 - 5 = 59.
  EXPECT_NE(svg.find("<rect class=\"packetBlock\" x=\"961\" y=\"15\" width=\"59\""),
            std::string::npos);
  // Bits 32 and 33 start again at x = 1, one row lower.
  EXPECT_NE(svg.find("<rect class=\"packetBlock\" x=\"1\" y=\"62\" width=\"59\""),
            std::string::npos);
}

// A range is split at its first dash, so "1-2-3" leaves "2-3" as its end and "-1" has an empty
// start. An end of 4294967296 is refused as a number, while 4294967295 is read and then fails the
// row limit.
TEST(PacketDiagram, ParseErrors) {
  struct Case {
    const char* text;
    std::size_t line;
    const char* message;
  } cases[] = {
      {"", 1, "Expected 'packet-beta' declaration"},
      {"%% only\n\n", 1, "Expected 'packet-beta' declaration"},
      {"\npacket\n0: a", 2, "Expected 'packet-beta' declaration"},
      {"packet-beta\n", 1, "Packet diagram requires at least one block"},
      {"packet-beta\ntitle x\n", 1, "Packet diagram requires at least one block"},
      {"packet-beta\n0-7 a", 2, "Invalid packet block: 0-7 a"},
      {"packet-beta\ntitle", 2, "Invalid packet block: title"},
      {"packet-beta\n0-7:   ", 2, "Packet block label cannot be empty"},
      {"packet-beta\nx-7: a", 2, "Invalid packet start: x"},
      {"packet-beta\n1-2-3: x", 2, "Invalid packet end: 2-3"},
      {"packet-beta\n0- 4294967296: x", 2, "Invalid packet end:  4294967296"},
      {"packet-beta\n5-3: x", 2, "Packet block 5-3 is invalid (end < start)"},
      {"packet-beta\nseven: x", 2, "Invalid packet bit index: seven"},
      {"packet-beta\n-1: x", 2, "Invalid packet start: "},
      {"packet-beta\n0-7: a\n9-10: b", 1, "Packet block 9-10 is not contiguous. It should start from 8."},
      {"packet-beta\n0-7: a\n5-10: b", 1, "Packet block 5-10 is not contiguous. It should start from 8."},
      // A first field beyond the first row is refused like a gap.
      {"packet-beta\n32-40: a", 1, "Packet block 32-40 is not contiguous. It should start from 0."},
      {"packet-beta\n4294967295: a", 1,
       "Packet block 4294967295-4294967295 is not contiguous. It should start from 0."},
      // The drawing holds at most 1024 rows.
      {"packet-beta\n0-31: a\n32-32768: b", 3, "Packet block 32-32768 needs more than 1024 rows"},
      {"packet-beta\n0-4294967295: a", 2, "Packet block 0-4294967295 needs more than 1024 rows"},
  };
  for (const Case& c : cases) {
    // Comparing whole MermaidError values checks the line as well as the message. The lambda
    // delays the rendering until the helper runs it.
    EXPECT_EQ(mermaid_error_of([&] { render_packet_diagram_to_svg(c.text); }),
              MermaidError::parse(c.line, c.message))
        << c.text;
  }
}

TEST(PacketDiagram, RowLimitIsInclusive) {
  // Bits 0 to 32767 fill exactly 32768 / 32 = 1024 rows; one bit more, as in the "32-32768" error
  // case, would need row 1025.
  std::string svg = render_packet_diagram_to_svg("packet-beta\n0-32767: all\n");
  // 1024 rows: H = 1025 * 47 - 32.
  EXPECT_NE(svg.find("viewBox=\"0 0 1026 48143\""), std::string::npos);
  // The last bit number shows that the drawing reaches the end of the field.
  EXPECT_NE(svg.find(">32767</text>"), std::string::npos);
}

// Long field names in narrow fields, as a protocol header is written: every label's lines inside
// its box, no two lines of text on each other and all of them inside the view, at the drawn
// measure (0.55 of the font a column). A row whose label wraps grows, the rows below it move
// down, and the title stays below the last row.
TEST(PacketDiagram, LongLabelsWrapInsideTheirBoxes) {
  // A one-bit box is 27 wide, and at 12 * 0.55 = 6.6 a column it holds four columns, so "URG" fits
  // but a word such as "Congestion" cannot stay on one line at that size.
  const char* diagrams[] = {
      "packet-beta\ntitle TCP segment header with options\n"
      "0-15: \"Source port number of the sending application\"\n"
      "16-31: \"Destination port number of the receiving application\"\n"
      "32-63: \"Sequence number of the first data byte\"\n"
      "64-95: \"Acknowledgment number when ACK flag is set\"\n"
      "96-99: \"Data offset in words\"\n100-105: \"Reserved for future use by the protocol\"\n"
      "106: \"URG\"\n107: \"ACK\"\n108: \"PSH\"\n109: \"RST\"\n110: \"SYN\"\n111: \"FIN\"\n"
      "112-127: \"Receive window size in bytes\"\n128-159: \"Checksum and urgent pointer\"\n",
      // One-bit flags with whole names, across two rows, and no title.
      "packet-beta\n0-3: \"Version number\"\n4: \"Congestion experienced\"\n5: \"Don't fragment\"\n"
      "6-31: \"Identification of the datagram for reassembly\"\n32: \"Reserved flag bit\"\n"
      "33-63: \"Fragment offset\"\n",
  };
  for (const char* text : diagrams) {
    const std::string svg = render_packet_diagram_to_svg(text);
    const std::vector<test::TextBox> lines = test::text_boxes(svg);
    // The general text faults start the list and the box checks below add to it, so a single
    // assertion reports everything wrong with a diagram.
    std::vector<std::string> faults = test::text_faults(svg, lines);
    const std::vector<test::ShapeBox> boxes = test::shape_boxes(svg);
    for (const test::TextBox& line : lines) {
      // Bit numbers stand above their box; the title below every box.
      if (line.text.find_first_not_of("0123456789") == std::string::npos) continue;
      // Pairs the line with a shape drawn before it. Text made only of digits, or empty, has
      // already been skipped, and a line without such a shape is not checked here.
      const test::ShapeBox* box = test::shape_before(boxes, line);
      if (box == nullptr) continue;
      // Text that starts below its box is taken for the title, which must not begin above the
      // bottom of the last box; other text has to lie inside its own box.
      if (line.top > box->bottom) {
        if (line.top < boxes.back().bottom) faults.push_back("\"" + line.text + "\" above the last row");
      } else if (!test::box_inside(line, *box)) {
        faults.push_back("\"" + line.text + "\" outside its box");
      }
    }
    EXPECT_EQ(test::joined(faults), "") << text;
  }
}

}  // namespace
}  // namespace orvex::diagram::packet_diagram
