#include <cmath>

#include <gtest/gtest.h>

#include "diagram/flowchart_parser.h"
#include "diagram/front_matter.h"
#include "diagram/layout_model.h"
#include "layout_faults.h"
#include "test_util.h"

namespace orvex::diagram {
namespace {

using Points = std::vector<Point>;

LayoutNode box(const std::string& id, double x, double y, double w = 60, double h = 40,
               NodeShape shape = NodeShape::Rectangle) {
  LayoutNode n;
  n.id = id;
  n.label = id;
  n.x = x;
  n.y = y;
  n.width = w;
  n.height = h;
  n.shape = shape;
  return n;
}

void expect_points(const Points& actual, const Points& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    EXPECT_NEAR(actual[i].x, expected[i].x, 1e-9) << i;
    EXPECT_NEAR(actual[i].y, expected[i].y, 1e-9) << i;
  }
}

struct Fixture {
  explicit Fixture(const std::string& text) : graph(parse_mermaid(text)), engine(graph, {}) {}
  std::optional<LayoutEdge> route(std::size_t index, const LayeredRoutes& routes = {}) {
    return engine.route_edge(index, table, {}, routes);
  }
  FlowchartGraph graph;
  LayoutEngine engine;
  LayoutNodeTable table;
};

TEST(EdgeRouting, BackEdgeInTopToBottomTakesALaneBesideBothBoxes) {
  Fixture f("graph TD\nA --> B\nB --> A");
  f.table.add(box("A", 100, 50));
  f.table.add(box("B", 50, 150));
  std::optional<LayoutEdge> edge = f.route(1);
  ASSERT_TRUE(edge);
  // The detour's first two and last two points meet the outlines at one point each: kept once.
  expect_points(edge->points, {{20, 140.1}, {-10, 129.9}, {-10, 120}, {-10, 100}, {-10, 80},
                               {-10, 70.1}, {70, 59.9}});
}

TEST(EdgeRouting, BackEdgeInLeftToRightPrefersTheLaneBelowOnTies) {
  Fixture f("graph LR\nA --> B\nB --> A");
  f.table.add(box("A", 50, 100));
  f.table.add(box("B", 200, 100));
  Points points = f.engine.compute_back_edge_points(*f.table.find("B"), *f.table.find("A"),
                                                    false, f.table);
  expect_points(points, {{200, 120}, {185.15, 120}, {169.85, 150}, {155, 150}, {125, 150},
                         {95, 150}, {80.15, 150}, {64.85, 120}, {50, 120}});
}

TEST(EdgeRouting, UnroutedEdgeDetoursAroundAnObstacle) {
  Fixture f("graph TD\nA --> B\nC");
  f.table.add(box("A", 100, 50));
  f.table.add(box("B", 100, 250));
  f.table.add(box("C", 110, 150));
  std::optional<LayoutEdge> edge = f.route(0);
  ASSERT_TRUE(edge);
  expect_points(edge->points, {{70, 62}, {50, 70}, {50, 230}, {70, 238}});
}

TEST(EdgeRouting, NearlyAlignedBoxesGetAStraightEdge) {
  Fixture f("graph TD\nA --> B");
  LayoutNode a = box("A", 100, 50);
  LayoutNode b14 = box("B", 114, 150);
  Points layered{{100, 70}, {107, 100}, {114, 130}};
  expect_points(f.engine.straighten_if_aligned(layered, a, b14, true, f.table),
                {{107, 70}, {107, 130}});
  LayoutNode b15 = box("B", 115, 150);
  expect_points(f.engine.straighten_if_aligned(layered, a, b15, true, f.table), layered);
  // A node in the way keeps the route.
  f.table.add(box("X", 107, 100, 10, 10));
  expect_points(f.engine.straighten_if_aligned(layered, a, b14, true, f.table), layered);
}

TEST(EdgeRouting, SelfLoopCollapsesOntoTheOutline) {
  Fixture tb("graph TD\nA --> A");
  tb.table.add(box("A", 50, 50));
  expect_points(tb.route(0)->points, {{50, 30}, {50, 30}});
  Fixture lr("graph LR\nA --> A");
  lr.table.add(box("A", 50, 50));
  expect_points(lr.route(0)->points, {{80, 50}, {80, 50}});
}

TEST(EdgeRouting, EdgeIntoSubgraphDropsInteriorPoints) {
  LayoutNode source = box("A", 100, -100);
  LayoutNode frame = box("S", 100, 100, 100, 100);
  Points points{{100, 0}, {100, 40}, {100, 60}, {100, 80}, {100, 90}};
  LayoutEngine::trim_cluster_interior_points(points, source, frame, false, true);
  expect_points(points, {{100, 0}, {100, 40}, {100, 60}});

  Points out{{100, 90}, {100, 80}, {100, 60}, {100, 40}, {100, 0}};
  LayoutEngine::trim_cluster_interior_points(out, frame, source, true, false);
  expect_points(out, {{100, 60}, {100, 40}, {100, 0}});

  Points short_route{{100, 60}, {100, 90}};
  LayoutEngine::trim_cluster_interior_points(short_route, source, frame, false, true);
  EXPECT_EQ(short_route.size(), 2u);
}

TEST(EdgeRouting, SubgraphFramesWrapMembersAndTitles) {
  FlowchartGraph g = parse_mermaid(
      "graph TD\nsubgraph O\nsubgraph I[Title]\nA\nend\nend\nsubgraph E\nend\nE --> A");
  LayoutEngine engine(g, {});
  LayoutNodeTable table;
  table.add(box("A", 100, 100));
  SubgraphBounds bounds = engine.compute_subgraph_bounds(table);
  ASSERT_EQ(bounds.subgraphs.size(), 2u);
  const LayoutSubgraph& outer = bounds.subgraphs[0];
  const LayoutSubgraph& inner = bounds.subgraphs[1];
  EXPECT_EQ(inner.id, "I");
  EXPECT_EQ(inner.label, "Title");
  EXPECT_EQ(inner.x, 62);
  EXPECT_EQ(inner.y, 48);  // 8 margin + 24 title band above the member's top at 80
  EXPECT_EQ(inner.width, 76);
  EXPECT_EQ(inner.height, 80);
  EXPECT_EQ(outer.id, "O");
  EXPECT_EQ(outer.x, 54);
  EXPECT_EQ(outer.y, 16);
  EXPECT_EQ(outer.width, 92);
  EXPECT_EQ(outer.height, 120);
  // A subgraph without members has no frame, and edges to it are dropped.
  EXPECT_FALSE(engine.route_edge(0, table, bounds.subgraphs, {}));
}

TEST(EdgeRouting, LabelCentreComesFromTheLayeredLayoutOnlyNearTheRoute) {
  Fixture f("graph TD\nA -->|x| B\nA --> B");
  f.table.add(box("A", 100, 50));
  f.table.add(box("B", 100, 150));
  LayeredRoutes routes;
  routes.points[0] = {{100, 70}, {100, 100}, {100, 130}};
  routes.label_centres[0] = {108, 100};
  EXPECT_EQ(f.route(0, routes)->label_position, (Point{108, 100}));
  routes.label_centres[0] = {109, 100};
  EXPECT_EQ(f.route(0, routes)->label_position, (Point{100, 100}));
  EXPECT_EQ(f.route(1, routes)->label_position, std::nullopt);
}

TEST(EdgeRouting, AnEdgeToTheEnclosingSubgraphLeavesItsFrameAndPointsBackAtIt) {
  // C inside P, an edge from C to P, either way round and in both directions of flow: the route
  // crosses no node (it once ran under a member to an arrowhead inside the frame), ends on P's
  // frame, and reaches it from outside, square to it.
  for (const char* direction : {"TD", "LR"}) {
    for (const char* edge : {"C --> P", "P --> C"}) {
      const std::string text = std::string("graph ") + direction +
                               "\nsubgraph P [Parent]\nsubgraph C [Child]\nA --> B\nend\nD[Beside] --> E\nend\nX --> A\n" + edge;
      const LayoutResult r = compute_layout_with_config(parse_mermaid(text), RenderConfig{});
      const LayoutEdge& e = r.edges.back();
      ASSERT_GE(e.points.size(), 2u) << text;
      for (const auto& [id, n] : r.nodes) {
        for (std::size_t i = 0; i + 1 < e.points.size(); ++i) {
          EXPECT_FALSE(segment_enters_box(e.points[i], e.points[i + 1], n.x - n.width / 2, n.y - n.height / 2,
                                          n.x + n.width / 2, n.y + n.height / 2))
              << text << ": through " << id;
        }
      }
      const LayoutSubgraph& p = *std::find_if(r.subgraphs.begin(), r.subgraphs.end(),
                                              [](const LayoutSubgraph& s) { return s.id == "P"; });
      const bool into_parent = e.to == "P";
      const Point on_frame = into_parent ? e.points.back() : e.points.front();
      const Point outside = into_parent ? e.points[e.points.size() - 2] : e.points[1];
      const double to_side = std::min({std::fabs(on_frame.x - p.x), std::fabs(on_frame.x - p.x - p.width),
                                       std::fabs(on_frame.y - p.y), std::fabs(on_frame.y - p.y - p.height)});
      EXPECT_LT(to_side, 0.5) << text;
      EXPECT_FALSE(outside.x > p.x && outside.x < p.x + p.width && outside.y > p.y && outside.y < p.y + p.height)
          << text << ": the last stretch lies inside the frame";
      EXPECT_TRUE(std::fabs(outside.x - on_frame.x) < 1e-9 || std::fabs(outside.y - on_frame.y) < 1e-9) << text;
    }
  }
}

TEST(EdgeRouting, ConnectionPoints) {
  LayoutNode circle = box("c", 0, 0, 20, 30, NodeShape::Circle);
  Point p = LayoutEngine::connection_point_on_node(circle, {10, 10});
  EXPECT_NEAR(p.x, 10 / std::sqrt(2.0), 1e-12);
  EXPECT_NEAR(p.y, 10 / std::sqrt(2.0), 1e-12);
  EXPECT_EQ(LayoutEngine::connection_point_on_node(circle, {0, 0}), (Point{0, -10}));
  EXPECT_EQ(LayoutEngine::connection_point_towards(circle, {0, 0}), (Point{10, 0}));

  LayoutNode diamond = box("d", 0, 0, 40, 20, NodeShape::Rhombus);
  Point q = LayoutEngine::connection_point_on_node(diamond, {10, 10});
  EXPECT_NEAR(q.x, 10 / 1.5, 1e-12);
  EXPECT_NEAR(q.y, 10 / 1.5, 1e-12);

  LayoutNode rect = box("r", 10, 10, 60, 40);
  EXPECT_EQ(LayoutEngine::connection_point_on_node(rect, {10, 100}), (Point{10, 30}));
  EXPECT_EQ(LayoutEngine::connection_point_on_node(rect, {10, 10}), (Point{10, -10}));
  EXPECT_EQ(LayoutEngine::connection_point_towards(rect, {10, 10}), (Point{40, 10}));
  LayoutNode flat = box("f", 0, 0, 60, 0);
  EXPECT_EQ(LayoutEngine::connection_point_on_node(flat, {100, 5}), (Point{30, 1.5}));
}

bool route_enters(const Points& route, double x0, double y0, double x1, double y1) {
  for (std::size_t i = 0; i + 1 < route.size(); ++i) {
    if (segment_enters_box(route[i], route[i + 1], x0, y0, x1, y1)) return true;
  }
  return false;
}

LayoutEdge joining(const std::string& from, const std::string& to, Points points,
                   std::optional<std::string> label = std::nullopt, std::optional<Point> at = std::nullopt) {
  return LayoutEdge{from, to, std::move(points), std::move(label), at, EdgeKind::Open};
}

TEST(EdgeRouting, RoutesGoRoundAFrameThatHoldsNeitherEnd) {
  // A and B level with the bottom of S's frame (y -12 to 68, x 162 to 238), below its member C:
  // two edges between them go round the frame, close by and apart from each other; C's own edge
  // leaves its frame as it was.
  Fixture f("graph LR\nsubgraph S\nC\nend\nA --- B\nA --- B\nC --- B");
  f.table.add(box("A", 0, 64));
  f.table.add(box("B", 400, 64));
  f.table.add(box("C", 200, 40));
  const std::vector<LayoutSubgraph> frames = f.engine.compute_subgraph_bounds(f.table).subgraphs;
  ASSERT_EQ(frames.size(), 1u);
  const LayoutSubgraph& s = frames[0];
  std::vector<LayoutEdge> edges = {joining("A", "B", {{30, 64}, {370, 64}}), joining("A", "B", {{30, 64}, {370, 64}}),
                                   joining("C", "B", {{230, 40}, {370, 64}})};
  f.engine.route_round_frames(edges, f.table, frames);
  auto from_route = [](const Points& route, Point p) {
    double nearest = 1e300;
    for (std::size_t i = 0; i + 1 < route.size(); ++i) {
      const Point a = route[i], b = route[i + 1];
      const double lx = b.x - a.x, ly = b.y - a.y, length2 = lx * lx + ly * ly;
      const double t = length2 > 0 ? std::clamp(((p.x - a.x) * lx + (p.y - a.y) * ly) / length2, 0.0, 1.0) : 0;
      nearest = std::min(nearest, std::hypot(p.x - a.x - lx * t, p.y - a.y - ly * t));
    }
    return nearest;
  };
  for (std::size_t i = 0; i < 2; ++i) {
    const Points& route = edges[i].points;
    EXPECT_FALSE(route_enters(route, s.x, s.y, s.x + s.width, s.y + s.height)) << i;
    EXPECT_EQ(route.front(), (Point{30, 64}));
    EXPECT_EQ(route.back(), (Point{370, 64}));
    for (const Point& p : route) {
      if (p.y == 64) continue;
      EXPECT_LT(std::max({s.x - p.x, p.x - s.x - s.width, s.y - p.y, p.y - s.y - s.height}), 40) << i;
      // Off the line they had in common, the two keep apart.
      EXPECT_GE(from_route(edges[1 - i].points, p), 4) << i;
    }
  }
  expect_points(edges[2].points, {{230, 40}, {370, 64}});
}

// In a hub's drawing many routes go round one frame, and each took the nearest track free of
// other routes, through whatever label lay on it.
TEST(EdgeRouting, RoutesGoRoundAFrameClearOfOtherEdgesLabels) {
  // The frame of S is x 162 to 238, y -12 to 68; the label of D to E lies across the tracks just
  // below it, those nearest to the route of A to B.
  Fixture f("graph LR\nsubgraph S\nC\nend\nA --- B\nD ---|the label| E");
  f.table.add(box("A", 0, 64));
  f.table.add(box("B", 400, 64));
  f.table.add(box("C", 200, 40));
  f.table.add(box("D", 200, 200));
  f.table.add(box("E", 300, 200));
  const std::vector<LayoutSubgraph> frames = f.engine.compute_subgraph_bounds(f.table).subgraphs;
  ASSERT_EQ(frames.size(), 1u);
  const LayoutSubgraph& s = frames[0];
  const Point label_at{200, 86};
  std::vector<LayoutEdge> edges = {joining("A", "B", {{30, 64}, {370, 64}}),
                                   joining("D", "E", {{230, 200}, {270, 200}}, "the label", label_at)};
  f.engine.route_round_frames(edges, f.table, frames);
  const Frame label = *f.engine.edge_label_box_at("the label", label_at);
  const Points& route = edges[0].points;
  EXPECT_FALSE(route_enters(route, s.x, s.y, s.x + s.width, s.y + s.height));
  EXPECT_FALSE(route_enters(route, label.x0, label.y0, label.x1, label.y1));
  EXPECT_EQ(route.front(), (Point{30, 64}));
  EXPECT_EQ(route.back(), (Point{370, 64}));
}

TEST(EdgeRouting, LabelsMoveOffTheLinesOfOtherEdges) {
  // The label of A to B lies across another edge: one that crosses its route, or one that runs
  // along it 16 apart. It moves where no other route enters its box and its own is the nearest
  // to its middle, as a reader pairs a label with a line.
  struct Case {
    const char* what;
    Points other;
  };
  const Case cases[] = {{"crossing", {{-70, 150}, {270, 150}}}, {"alongside", {{116, 20}, {116, 280}}}};
  for (const Case& c : cases) {
    Fixture f("graph TD\nA ---|a label| B\nC --- D");
    f.table.add(box("A", 100, 0));
    f.table.add(box("B", 100, 300));
    f.table.add(box("C", -100, 150));
    f.table.add(box("D", 300, 150));
    std::vector<LayoutEdge> edges = {joining("A", "B", {{100, 20}, {100, 280}}, "a label", Point{104, 150}),
                                     joining("C", "D", c.other)};
    f.engine.keep_labels_off_heads(edges, f.table, {});
    ASSERT_TRUE(edges[0].label_position);
    const Point at = *edges[0].label_position;
    const auto [w, h] = *f.engine.edge_label_box("a label");
    EXPECT_FALSE(route_enters(edges[1].points, at.x - w / 2, at.y - h / 2, at.x + w / 2, at.y + h / 2)) << c.what;
    const double own = std::fabs(at.x - 100);
    const double other = c.other[0].y == c.other[1].y ? std::fabs(at.y - 150) : std::fabs(at.x - 116);
    EXPECT_LT(own, other) << c.what;
  }
}

// A tall label on an edge that runs down into a frame lay across the frame's top: its nearest
// places over the route all lay a step or two aside, and across that side still.
TEST(EdgeRouting, ALabelAcrossAFramesSideMovesWhollyToOneSide) {
  const std::string text = "a label long enough to wrap onto two lines";
  Fixture f("graph TD\nsubgraph S\nB\nend\nA ---|" + text + "| B");
  f.table.add(box("A", 100, 0));
  f.table.add(box("B", 100, 300));
  const std::vector<LayoutSubgraph> frames = f.engine.compute_subgraph_bounds(f.table).subgraphs;
  ASSERT_EQ(frames.size(), 1u);
  const LayoutSubgraph& s = frames[0];
  std::vector<LayoutEdge> edges = {joining("A", "B", {{100, 20}, {100, 280}}, text, Point{100, s.y})};
  f.engine.keep_labels_off_heads(edges, f.table, frames);
  ASSERT_TRUE(edges[0].label_position);
  const Frame label = *f.engine.edge_label_box_at(text, *edges[0].label_position);
  const bool inside = label.y0 >= s.y && label.y1 <= s.y + s.height && label.x0 >= s.x && label.x1 <= s.x + s.width;
  const bool outside = label.y1 <= s.y || label.y0 >= s.y + s.height || label.x1 <= s.x || label.x0 >= s.x + s.width;
  EXPECT_TRUE(inside || outside) << label.x0 << "," << label.y0 << " to " << label.x1 << "," << label.y1;
  // Still over its own route.
  EXPECT_DOUBLE_EQ(edges[0].label_position->x, 100);
}

// A library's intake and cataloguing, left to right, with a hub: "d3 --> c1" left its box,
// entered "Check condition and duplicates" at its top and left it at its right side. No route
// runs through a node that is not one of its ends, whatever frames and labels moved it.
TEST(EdgeRouting, NoRouteRunsThroughANodeItDoesNotJoin) {
  const std::string library =
      "subgraph intake[Donations and acquisitions from publishers and estates]\n"
      "d1[Receive donated boxes]\nd2[Check condition and duplicates]\nd3[Order from publisher catalogue]\nend\n"
      "subgraph cat[Cataloguing and metadata enrichment team]\nc1[Assign call number]\nc2[Add subject headings]\nend\n"
      "d1 --> d2 -->|keep| c1\nd2 -->|duplicate| r3\nd3 --> c1 --> c2\nc2 -->|shelve| desk\n"
      "desk -->|return to shelf| s1\ndesk -->|return to shelf| s2\ndesk -->|archive copy| s3\n"
      "desk -->|story time| k1\ndesk -->|hold for patron| i1\ndesk -->|damaged on return| r1\n"
      "r1 -->|no| r3\ns3 -.->|digitise| c2\n";
  for (const char* direction : {"LR", "RL", "TB"}) {
    const std::string text = std::string("flowchart ") + direction + "\n" + library;
    EXPECT_EQ(test::joined(test::membership_faults(text)), "") << text;
  }
}

// Nested frames with long titles, right to left and top to bottom, where the layered order left
// an edge's ends on either side of frames that hold neither: "n39 --> n2" and "n33 --> n11" ran
// through f7 and f8, "n21 --> n43" through f0, f3 and f5, with no way close round any of them.
// Each route is taken round all of them, into no node and no frame it does not join.
TEST(EdgeRouting, NoRouteRunsThroughAFrameThatHoldsNeitherEnd) {
  const std::vector<std::string> sources = {
      R"(flowchart RL
subgraph f1 ["日本 trace policy retry dataset with session"]
  n1
  n2[["Policy trace review"]]
end
subgraph f7 ["Stream gateway gateway account größe review"]
  subgraph f8 ["Export customer データ supplier trace draft"]
    n14(("Worker for catalog"))
    n16[Cart report search gateway]
    subgraph f9 ["Batch gateway search session worker channel payment"]
      n18
    end
  end
end
subgraph f16 ["For new and sensor token release approval schedule"]
  n37[Shipment cart coöp stream schedule message]
  subgraph f17 ["Deploy and batch the request trace deploy of schedule"]
    n39[With the release alert invoice stream]
  end
end
n0 --> n1
n1 --> n5
n2 --> n8
n2 --> n9
n0 -->|Export metric customer| n10
n8 --> n17
n17 --> n18
n1 --> n23
n5 --> n25
n3 --> n31
n16 --> n37
n33 --> n38
n16 --> n39
n14 --> n40
n11 --> n42
n25 --> n44
n42 --> n46
n29 --> n49
n29 --> n53
n3 --> n54
n42 --> n55
n39 --> n2
n46 --> n10
n29 --> n54
n19 --> n4
n5 -->|Sensor export payment request deploy metric| n2
n33 --> n11
n23 --> n11
n31 --> n55)",
      R"(flowchart TB
subgraph f0 ["Payment 日本 alert index import checkout queue"]
  subgraph f3 ["Deploy old old stream for shipment metric old"]
    n4[Payment worker]
    n5[Cart with]
    subgraph f5 ["Release checkout request for checkout customer"]
      n11
    end
  end
end
subgraph f6 ["Account for draft and with model token approval"]
  n14[Metric old]
  subgraph f7 ["Supplier message model checkout every façade"]
    n15
    subgraph f8 ["Message deploy draft billing order old build new"]
      n18[Session]
    end
  end
end
subgraph f9 ["Release approval review customer supplier message"]
  n21
end
subgraph f15 ["Alert channel schedule alert session alert café"]
  n35
  n37
  subgraph f16 ["Billing search deploy for search timer café release"]
    n38
      n40
      n41
      n42
  end
  subgraph f18 ["Request alert with retry for order データ alert"]
    n43[Draft of]
    n44
  end
end
n0 --> n1
n1 --> n3
n3 --> n4
n1 --> n5
n4 --> n7
n12 --> n13
n4 --> n14
n7 --> n15
n9 --> n16
n5 --> n17
n11 --> n18
n5 --> n21
n0 --> n23
n15 --> n24
n3 --> n25
n23 --> n26
n12 --> n30
n25 --> n31
n15 --> n36
n13 --> n38
n37 --> n40
n26 --> n41
n26 --> n42
n21 --> n43
n9 --> n44
n31 --> n46
n38 --> n50
n48 --> n52
n6 --> n53
n31 --> n54
n44 --> n55
n26 --> n56
n35 --> n57
n31 --> n55
n24 --> n5
n54 --> n21
n17 --> n20
n3 --> n12
n1 --> n38
n21 --> n11
n26 --> n36
n47 --> n18
n29 --> n8)",
  };
  for (const std::string& text : sources) EXPECT_EQ(test::joined(test::membership_faults(text)), "") << text;
}

TEST(EdgeRouting, LabelMidpoint) {
  EXPECT_EQ(LayoutEngine::edge_label_midpoint({}), (Point{0, 0}));
  EXPECT_EQ(LayoutEngine::edge_label_midpoint({{3, 4}}), (Point{3, 4}));
  EXPECT_EQ(LayoutEngine::edge_label_midpoint({{3, 4}, {3, 4}}), (Point{3, 4}));
  EXPECT_EQ(LayoutEngine::edge_label_midpoint({{0, 0}, {10, 0}, {10, 10}}), (Point{10, 0}));
  EXPECT_EQ(LayoutEngine::edge_label_midpoint({{0, 0}, {10, 0}, {10, 30}}), (Point{10, 10}));
}

}  // namespace
}  // namespace orvex::diagram
