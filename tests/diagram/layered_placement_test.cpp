// The placement steps around the layered graph layout, driven with hand-made positions.
#include <gtest/gtest.h>

#include <array>

#include "diagram/flowchart_parser.h"
#include "diagram/layout_model.h"
#include "diagram/render.h"
#include "diagram/state_parser.h"
#include "layout_faults.h"
#include "svg_text_boxes.h"
#include "test_util.h"

namespace orvex::diagram {
namespace {

using Pairs = std::set<EdgePair>;

TEST(LayeredPlacement, BackEdgesCloseCycles) {
  FlowchartGraph cycle = parse_mermaid("graph TD\nA --> B\nB --> C\nC --> A");
  EXPECT_EQ(LayoutEngine(cycle, {}).detect_back_edges(), (Pairs{{"C", "A"}}));
  FlowchartGraph loop = parse_mermaid("graph TD\nA --> A\nA --> B");
  EXPECT_EQ(LayoutEngine(loop, {}).detect_back_edges(), (Pairs{{"A", "A"}}));
  // Roots are the nodes without incoming edges, in order of first appearance.
  FlowchartGraph two = parse_mermaid("graph TD\nX --> M\nY --> N\nM --> N\nN --> M");
  EXPECT_EQ(LayoutEngine(two, {}).detect_back_edges(), (Pairs{{"N", "M"}}));
}

TEST(LayeredPlacement, LongChainsDoNotExhaustTheStack) {
  std::string text = "graph TD\n";
  for (int i = 0; i < 100000; ++i) text += "n" + std::to_string(i) + " --> n" + std::to_string(i + 1) + "\n";
  text += "n100000 --> n0\n";
  FlowchartGraph g = parse_mermaid(text);
  EXPECT_EQ(LayoutEngine(g, {}).detect_back_edges(), (Pairs{{"n100000", "n0"}}));
}

TEST(LayeredPlacement, SubgraphEndpoints) {
  FlowchartGraph g = parse_mermaid("graph TD\nsubgraph S\nX --> Y\nend\nsubgraph E\nend\nS --> Z\nZ --> S");
  LayoutEngine engine(g, {});
  EXPECT_EQ(engine.dagre_edge_endpoint("S", true), "Y");
  EXPECT_EQ(engine.dagre_edge_endpoint("S", false), "X");
  EXPECT_EQ(engine.dagre_edge_endpoint("E", true), std::nullopt);
  EXPECT_EQ(engine.dagre_edge_endpoint("Z", true), "Z");
  // Members that all link to each other fall back to the last (source) or first (target).
  FlowchartGraph ring = parse_mermaid("graph TD\nsubgraph S\nX --> Y\nY --> X\nend");
  LayoutEngine ring_engine(ring, {});
  EXPECT_EQ(ring_engine.dagre_edge_endpoint("S", true), "Y");
  EXPECT_EQ(ring_engine.dagre_edge_endpoint("S", false), "X");
}

TEST(LayeredPlacement, SubgraphOrderPutsParentsBeforeChildrenAndTheLastRootFirst) {
  FlowchartGraph g = parse_mermaid(
      "graph TD\nsubgraph R1\nsubgraph C1\nend\nsubgraph C2\nend\nend\nsubgraph R2\nend");
  EXPECT_EQ(LayoutEngine(g, {}).subgraph_ids_in_mermaid_order(),
            (std::vector<std::string>{"R2", "R1", "C2", "C1"}));
}

TEST(LayeredPlacement, SingleNodeCanvas) {
  FlowchartGraph g = parse_mermaid("graph TD\nA[Hello]");
  LayoutEngine engine(g, {});
  LayeredPlacement placement;
  placement.positions["A"] = {58, 33};
  LayoutResult result = engine.finish_layout(placement);
  EXPECT_EQ(result.width, 116);
  EXPECT_EQ(result.height, 66);
  EXPECT_EQ(result.nodes.at("A").x, 58);

  LayoutResult empty = LayoutEngine(parse_mermaid("graph TD"), {}).finish_layout({});
  EXPECT_EQ(empty.width, 200);
  EXPECT_EQ(empty.height, 200);
  EXPECT_TRUE(empty.nodes.empty());
}

TEST(LayeredPlacement, ShiftKeepsEverythingEightFromTheEdges) {
  FlowchartGraph g = parse_mermaid("graph TD\nA[Hello] -->|a rather long label| B[Hello]");
  LayoutEngine engine(g, {});
  LayeredPlacement placement;
  placement.positions["A"] = {0, 0};
  placement.positions["B"] = {0, 100};
  LayoutResult result = engine.finish_layout(placement);
  // The label box as it is drawn reaches furthest left and the node furthest up: both land on 8.
  const LayoutEdge& edge = result.edges.at(0);
  ASSERT_TRUE(edge.label_position);
  auto size = engine.edge_label_box("a rather long label");
  ASSERT_TRUE(size);
  EXPECT_EQ(size->first, 168);
  EXPECT_DOUBLE_EQ(edge.label_position->x - size->first / 2, 8);
  EXPECT_DOUBLE_EQ(result.nodes.at("A").y - 25, 8);
  EXPECT_DOUBLE_EQ(result.width, edge.label_position->x + size->first / 2 + 8);
}

TEST(LayeredPlacement, LinkedSubgraphsAreCentredOnEachOther) {
  FlowchartGraph g = parse_mermaid(
      "graph TD\nsubgraph S1\nX\nend\nsubgraph S2\nY\nend\nsubgraph S3\nZ\nend\nX --> Y");
  LayoutEngine engine(g, {});
  LayeredPlacement placement;
  placement.positions["X"] = {100, 50};
  placement.positions["Y"] = {200, 150};
  placement.positions["Z"] = {400, 150};
  LayoutResult result = engine.finish_layout(placement);
  EXPECT_EQ(result.nodes.at("X").x, result.nodes.at("Y").x);
  EXPECT_EQ(result.nodes.at("Z").x - result.nodes.at("X").x, 250);
}

// A node that an edge from inside a subgraph enters (or leaves for it) stands beyond the frame
// along the flow, within the frame's span across it: once the frame's last rank and the node's
// were one, and the node stood diagonally beside the frame.
TEST(LayeredPlacement, ANodeLinkedToASubgraphsMemberStandsBeyondItsFrame) {
  struct Case {
    const char* text;
    const char* node;      // the node outside
    const char* frame;     // the subgraph, or the node's own subgraph's frame when it has one
    const char* outside;   // where the node stands: "below", "above" or "right"
  };
  const Case cases[] = {
      {"graph TD\nsubgraph S1\nA\nend\nA --> D", "D", "S1", "below"},
      {"graph TD\nsubgraph S1\nA\nend\nD --> A", "D", "S1", "above"},
      {"graph BT\nsubgraph S1\nA\nend\nA --> D", "D", "S1", "above"},
      {"graph LR\nsubgraph S1\nA\nend\nA --> D", "D", "S1", "right"},
      {"graph TD\nsubgraph Outer\nsubgraph Inner\nA\nend\nB\nend\nA --> D", "D", "Outer", "below"},
      {"graph TD\nsubgraph S1\nA\nend\nsubgraph S2\nD\nend\nA --> D", "S2", "S1", "below"},
  };
  for (const Case& c : cases) {
    const LayoutResult r = compute_layout_with_config(parse_mermaid(c.text), RenderConfig{});
    auto frame = [&](const std::string& id) {
      for (const LayoutSubgraph& s : r.subgraphs) {
        if (s.id == id) return std::array<double, 4>{s.x, s.y, s.x + s.width, s.y + s.height};
      }
      const LayoutNode& n = r.nodes.at(id);
      return std::array<double, 4>{n.x - n.width / 2, n.y - n.height / 2, n.x + n.width / 2, n.y + n.height / 2};
    };
    const auto [l, t, rt, b] = frame(c.node);  // left, top, right, bottom
    const auto [fl, ft, fr, fb] = frame(c.frame);
    const std::string outside = c.outside;
    if (outside == "right") {
      EXPECT_GE(l, fr) << c.text;
      EXPECT_TRUE((t + b) / 2 > ft && (t + b) / 2 < fb) << c.text;
    } else {
      EXPECT_GE(outside == "below" ? t : fb, outside == "below" ? fb : b) << c.text;
      EXPECT_TRUE((l + rt) / 2 > fl && (l + rt) / 2 < fr) << c.text << ": centre " << (l + rt) / 2 << " across "
                                                         << fl << " to " << fr;
    }
  }
}

// A title wider than what its subgraph holds was cut at the drawing's edge ("arterly financial
// clo"): the frame is as wide as its title, and what stands beside it makes room.
TEST(LayeredPlacement, AFrameIsAsWideAsItsTitle) {
  const char* const cases[] = {
      "flowchart TB\nA[Start] --> B\nsubgraph B[Quarterly financial close]\nC[Close]\nend",
      "flowchart LR\nA[Start] --> B\nsubgraph B[Quarterly financial close]\nC[Close]\nend",
      // Neighbours on the same rank, left and right of the frame.
      "flowchart TB\nA --> L\nA --> X\nA --> R\nsubgraph S[Quarterly financial close]\nX\nend",
      "flowchart RL\nA --> L\nA --> X\nA --> R\nsubgraph S[Quarterly financial close]\nX\nend",
      // Nested: an inner title wider than its member, an outer one wider still.
      "flowchart TB\nsubgraph O[The whole of the year end close for all]\nsubgraph I[Quarterly financial close]\n"
      "X\nend\nY\nend\nZ --> X",
  };
  for (const char* text : cases) {
    const LayoutResult r = compute_layout_with_config(parse_mermaid(text), RenderConfig{});
    ASSERT_FALSE(r.subgraphs.empty()) << text;
    for (const LayoutSubgraph& s : r.subgraphs) {
      const double left = s.title_at.x - s.title.width / 2, right = s.title_at.x + s.title.width / 2;
      EXPECT_GT(s.title.width, 150) << text;
      EXPECT_GE(left, s.x) << text << ": " << s.id;
      EXPECT_LE(right, s.x + s.width) << text << ": " << s.id;
      // The wider frame lies on no node it does not hold.
      for (const auto& [id, n] : r.nodes) {
        const bool member = s.id == "O" ? id != "Z" : id == "X" || id == "C";
        const bool apart = n.x + n.width / 2 <= s.x || n.x - n.width / 2 >= s.x + s.width ||
                           n.y + n.height / 2 <= s.y || n.y - n.height / 2 >= s.y + s.height;
        EXPECT_TRUE(member || apart) << text << ": " << id << " on " << s.id;
      }
    }
    EXPECT_EQ(test::joined(test::texts_outside_view(render_mermaid_to_svg(text))), "") << text;
  }
}

// The lines of a subgraph's members that cross its top band left its title no place beside them
// (a frame as wide as its title leaves it none to move to): the frame widens until one does.
TEST(LayeredPlacement, ATitleStandsClearOfTheLinesThatCrossItsBand) {
  const char* const cases[] = {
      "flowchart TB\nA --> X\nsubgraph S[Quarterly financial close]\nX\nend\nX --> B",
      "flowchart BT\nA --> X\nsubgraph S[Quarterly financial close]\nX\nend",
      "flowchart TB\nA --> X\nA --> Y\nA --> Z\nsubgraph S[The close of the quarter]\nX\nY\nZ\nend",
  };
  for (const char* text : cases) {
    const LayoutResult r = compute_layout_with_config(parse_mermaid(text), RenderConfig{});
    ASSERT_EQ(r.subgraphs.size(), 1u) << text;
    const LayoutSubgraph& s = r.subgraphs[0];
    const double left = s.title_at.x - s.title.width / 2, right = s.title_at.x + s.title.width / 2;
    const double top = s.title_at.y - s.title.height / 2, bottom = s.title_at.y + s.title.height / 2;
    EXPECT_GE(left, s.x) << text;
    EXPECT_LE(right, s.x + s.width) << text;
    for (const LayoutEdge& e : r.edges) {
      for (std::size_t i = 0; i + 1 < e.points.size(); ++i) {
        EXPECT_FALSE(segment_enters_box(e.points[i], e.points[i + 1], left - 2, top - 2, right + 2, bottom + 2))
            << text << ": " << e.from << " to " << e.to;
      }
    }
  }
}

// Left to right, a frame's title band, heightened for a title of several lines, grew up into the
// frame stacked above it: "Print label" stood in Billing's frame, on its title. What lies beyond
// a frame heightened or widened for its title moves aside, nested or not, in every direction.
TEST(LayeredPlacement, AFrameHeightenedForItsTitleMovesWhatLiesBeyondIt) {
  const std::string nested =
      "subgraph billing[Billing, invoicing, dunning and collections for all of our European customers]\n"
      "subgraph vat[VAT numbers checked every night]\ncheck[Check VAT id]\nend\nend\n"
      "subgraph ship[Shipping]\nlabel([Print label])\nend\n";
  const std::string plain =
      "subgraph ship[Shipping]\nlabel([Print label])\nend\n"
      "subgraph billing[Billing, invoicing, dunning and collections for all of our European customers]\n"
      "check[Check VAT id]\nend\n";
  for (const char* direction : {"LR", "RL", "TB", "BT"}) {
    for (const std::string& body : {nested, plain, nested + "label --> check\n", plain + "check --> label\n"}) {
      const std::string text = std::string("flowchart ") + direction + "\n" + body;
      EXPECT_EQ(test::joined(test::membership_faults(text)), "") << text;
      EXPECT_EQ(test::joined(test::texts_outside_view(render_mermaid_to_svg(text))), "") << text;
    }
  }
}

TEST(LayeredPlacement, StatesStayWhereTheLayeredLayoutRoutedTheirEdges) {
  // States were once moved after the layered layout (onto the rows of their longest path from the
  // start, and a last state under its source) while their routes stayed: edges then ran through
  // the states moved onto them.
  FlowchartGraph g = parse_state_diagram("stateDiagram\n[*] --> A\n[*] --> B\nA --> C");
  LayoutEngine engine(g, {});
  LayeredPlacement placement;
  placement.positions["__start"] = {100, 20};
  placement.positions["A"] = {60, 100};
  placement.positions["B"] = {140, 100.3};
  placement.positions["C"] = {75, 180};
  LayoutResult result = engine.finish_layout(placement);
  const double dx = result.nodes.at("__start").x - 100, dy = result.nodes.at("__start").y - 20;
  for (const auto& [id, p] : placement.positions) {
    EXPECT_DOUBLE_EQ(result.nodes.at(id).x, p.x + dx) << id;
    EXPECT_DOUBLE_EQ(result.nodes.at(id).y, p.y + dy) << id;
  }
}

}  // namespace
}  // namespace orvex::diagram
