// Faults of a laid-out flowchart that need to know which subgraph holds what: a frame on a frame
// it neither holds nor lies in, a node on or in a frame it is not a member of, and an edge route
// through a node that is not one of its ends or through a frame that holds neither end. Read from
// the layout the SVG writer draws.
#pragma once

#include <string>
#include <vector>

#include "diagram/flowchart_parser.h"
#include "diagram/layout_model.h"

namespace orvex::diagram::test {

/// The faults of `result`, the layout of `graph`, one line each.
inline std::vector<std::string> membership_faults(const FlowchartGraph& graph, const LayoutResult& result) {
  const LayoutEngine engine(graph, {});
  std::vector<std::string> out;
  auto meet = [](double l0, double t0, double r0, double b0, double l1, double t1, double r1, double b1) {
    return l0 < r1 - 0.5 && l1 < r0 - 0.5 && t0 < b1 - 0.5 && t1 < b0 - 0.5;
  };
  const std::vector<LayoutSubgraph>& frames = result.subgraphs;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const LayoutSubgraph& a = frames[i];
    for (std::size_t j = i + 1; j < frames.size(); ++j) {
      const LayoutSubgraph& b = frames[j];
      if (engine.nested_in(a.id, b.id) || engine.nested_in(b.id, a.id)) continue;
      if (meet(a.x, a.y, a.x + a.width, a.y + a.height, b.x, b.y, b.x + b.width, b.y + b.height)) {
        out.push_back("frame " + a.id + " on frame " + b.id);
      }
    }
    for (const auto& [id, n] : result.nodes) {
      if (engine.nested_in(id, a.id)) continue;
      if (meet(a.x, a.y, a.x + a.width, a.y + a.height, n.x - n.width / 2, n.y - n.height / 2, n.x + n.width / 2,
               n.y + n.height / 2)) {
        out.push_back("node " + id + " in frame " + a.id);
      }
    }
  }
  for (const LayoutEdge& e : result.edges) {
    for (const auto& [id, n] : result.nodes) {
      if (id == e.from || id == e.to) continue;
      for (std::size_t k = 0; k + 1 < e.points.size(); ++k) {
        if (segment_enters_box(e.points[k], e.points[k + 1], n.x - n.width / 2 + 1, n.y - n.height / 2 + 1,
                               n.x + n.width / 2 - 1, n.y + n.height / 2 - 1)) {
          out.push_back("edge " + e.from + " to " + e.to + " through node " + id);
          break;
        }
      }
    }
    // A frame that holds neither end is a box the route does not join either.
    for (const LayoutSubgraph& f : frames) {
      if (f.id == e.from || f.id == e.to || engine.nested_in(e.from, f.id) || engine.nested_in(e.to, f.id)) continue;
      for (std::size_t k = 0; k + 1 < e.points.size(); ++k) {
        if (segment_enters_box(e.points[k], e.points[k + 1], f.x + 1, f.y + 1, f.x + f.width - 1, f.y + f.height - 1)) {
          out.push_back("edge " + e.from + " to " + e.to + " through frame " + f.id);
          break;
        }
      }
    }
  }
  return out;
}

/// The faults of `text`'s layout with the default settings.
inline std::vector<std::string> membership_faults(const std::string& text) {
  const FlowchartGraph graph = parse_mermaid(text);
  return membership_faults(graph, compute_layout_with_config(graph, RenderConfig{}));
}

}  // namespace orvex::diagram::test
