// How the edges of every kind of diagram meet their boxes (every_kind.h), read back from the
// drawing: every edge with a marker ends in a drawn segment with a direction that runs into the
// box it ends at, no such edge crosses a box other than its ends or another edge's label, every
// marker lies along the straight end of its line, on flowcharts and state diagrams no two heads
// overlap, and on the graph kinds each marker's tip lies on its box's border.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diagram/render.h"
#include "every_kind.h"
#include "svg_edges.h"
#include "test_util.h"

namespace orvex::diagram {
namespace {

bool graph_kind(const std::string& text) {
  for (const char* keyword : {"graph", "flowchart", "stateDiagram", "classDiagram", "requirementDiagram", "block-beta"}) {
    if (text.starts_with(keyword)) return true;
  }
  return false;
}

TEST(EdgeEnds, EveryKindEndsItsEdgesInTheirBoxes) {
  for (const std::string& text : test::diagrams_of_every_kind()) {
    const test::DrawnDiagram drawing = test::read_drawing(render_mermaid_to_svg(text));
    EXPECT_EQ(test::joined(test::ends_not_pointing_in(drawing)), "") << text;
    EXPECT_EQ(test::joined(test::edges_through_boxes(drawing)), "") << text;
    EXPECT_EQ(test::joined(test::edges_through_labels(drawing)), "") << text;
    EXPECT_EQ(test::joined(test::hooked_heads(drawing)), "") << text;
    if (text.starts_with("graph") || text.starts_with("stateDiagram")) {
      EXPECT_EQ(test::joined(test::overlapping_heads(drawing)), "") << text;
    }
    if (graph_kind(text)) {
      EXPECT_EQ(test::joined(test::markers_off_their_border(drawing)), "") << text;
    }
  }
}

TEST(EdgeEnds, TheChecksFindEndsThatMissTheirBoxes) {
  // One box, and three arrows: one whose curve ends in a step of no length, one that reaches
  // the box sideways past its corner, one that runs through it to a second box.
  const std::string svg =
      "<svg viewBox=\"0 0 400 400\"><defs><marker id=\"a\" refX=\"5\" refY=\"5\" markerWidth=\"8\" "
      "markerHeight=\"8\" markerUnits=\"userSpaceOnUse\" viewBox=\"0 0 10 10\" orient=\"auto\">"
      "<path d=\"M 0 0 L 10 5 L 0 10 z\"/></marker></defs>"
      "<rect x=\"100\" y=\"100\" width=\"100\" height=\"40\"/>"
      "<rect x=\"100\" y=\"300\" width=\"100\" height=\"40\"/>"
      "<path d=\"M150,20C150,60 150,96 150,96L150,96\" fill=\"none\" marker-end=\"url(#a)\"/>"
      "<path d=\"M20,96L96,96\" fill=\"none\" marker-end=\"url(#a)\"/>"
      "<path d=\"M150,20L150,296\" fill=\"none\" marker-end=\"url(#a)\"/></svg>";
  const test::DrawnDiagram drawing = test::read_drawing(svg);
  const std::vector<std::string> ends = test::ends_not_pointing_in(drawing);
  ASSERT_EQ(ends.size(), 2u) << test::joined(ends);
  EXPECT_NE(ends[0].find("no length"), std::string::npos) << ends[0];
  EXPECT_NE(ends[1].find("does not point into"), std::string::npos) << ends[1];
  const std::vector<std::string> through = test::edges_through_boxes(drawing);
  ASSERT_EQ(through.size(), 1u) << test::joined(through);
  EXPECT_NE(through[0].find("M150,20L150,296"), std::string::npos);
  // The tips: 4 past each end; only the third lands on a border.
  EXPECT_EQ(test::markers_off_their_border(drawing).size(), 1u);
}

}  // namespace
}  // namespace orvex::diagram
