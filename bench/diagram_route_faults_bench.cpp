// Counts the faults of layout in random flowcharts and state diagrams drawn by the sweep's own
// generators (tests/diagram/sweep) on seeds the sweep does not use: frames on frames, nodes in
// frames they are not members of, and edges through nodes they do not join or through frames
// that hold neither of their ends (layout_faults.h, read from the layout); and the faults the
// sweep reads from the drawing (text on text, a box on a box, a line through a box: a label on
// another edge's line is a line through its backdrop). Each family is drawn on the same seeds,
// every shape of the sweep in turn, so that a change to the layout is measured against the
// figures before it: the nested frames with long titles left to right or right to left as the
// sweep writes them and turned top to bottom and bottom to top, the plain flowcharts and the
// state diagrams. A measurement, not a test.
//
//   build/bench/orvex_diagram_route_faults_bench [charts per family] [folder]
//   build/bench/orvex_diagram_route_faults_bench --faults FILE
//
// charts per family: default 200. folder: when given, receives the source of every chart with a
// fault of layout, named by family and seed. --faults prints the faults of layout of one file,
// one a line, for a reduction by hand.
//
// Columns: charts, those with a fault of layout, frames on frames, nodes in frames, edges through
// nodes, edges through frames, sources refused; then the drawings with a fault the sweep reads,
// and those faults by sort.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "diagram/flowchart_parser.h"
#include "diagram/layout_model.h"
#include "diagram/render.h"
#include "diagram/state_parser.h"
#include "diagram/theme.h"
#include "drawing_check.h"
#include "layout_faults.h"
#include "sweep/user_sources.h"

namespace {

using namespace orvex::diagram;
using test::sweep::KindSweep;

struct Family {
  std::string name;
  std::string kind;       // the sweep kind whose generator writes the sources
  std::string direction;  // put in place of the generator's direction, when not empty
};

// The direction word of a flowchart's first line replaced.
std::string turned(const std::string& source, const std::string& direction) {
  if (direction.empty()) return source;
  const std::size_t end = source.find('\n');
  return "flowchart " + direction + source.substr(end);
}

struct Counts {
  int charts = 0, faulty = 0, refused = 0;
  int frame_on_frame = 0, node_in_frame = 0, edge_through_node = 0, edge_through_frame = 0;
  test::FaultCounts drawn{};
  int drawn_faulty = 0;
};

}  // namespace

int main(int argc, char** argv) {
  // One file's faults of layout, one a line: for a reduction.
  if (argc == 3 && std::string(argv[1]) == "--faults") {
    std::ifstream in(argv[2], std::ios::binary);
    const std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    try {
      const bool state = source.find("stateDiagram") != std::string::npos;
      const FlowchartGraph graph = state ? parse_state_diagram(source) : parse_mermaid(source);
      const LayoutResult layout = state ? compute_layout(graph) : compute_layout_with_config(graph, RenderConfig{});
      for (const std::string& f : test::membership_faults(graph, layout)) std::printf("%s\n", f.c_str());
    } catch (const std::exception& e) {
      std::printf("refused: %s\n", e.what());
      return 1;
    }
    return 0;
  }
  const int per_family = argc > 1 ? std::atoi(argv[1]) : 200;
  const std::string keep = argc > 2 ? argv[2] : "";
  const std::vector<Family> families = {
      {"framed LR/RL", "framedFlowchart", ""}, {"framed TB", "framedFlowchart", "TB"},
      {"framed BT", "framedFlowchart", "BT"},  {"flowchart", "flowchart", ""},
      {"state", "state", ""},
  };
  const std::vector<KindSweep> kinds = test::sweep::graph_sweeps();
  const MermaidTheme theme = MermaidTheme::light();
  std::printf("%-14s %6s %6s %7s %8s %8s %8s %8s | %8s %8s %8s %8s\n", "family", "charts", "faulty", "frames",
              "in_frame", "thru_n", "thru_f", "refused", "drawn_f", "text", "box", "line");
  for (const Family& family : families) {
    const KindSweep* kind = nullptr;
    for (const KindSweep& k : kinds) kind = k.kind == family.kind ? &k : kind;
    if (!kind) continue;
    Counts c;
    for (int seed = 1; seed <= per_family; ++seed) {
      // Seeds of their own (the sweep's come from a hash of the kind's name), every shape in turn.
      const std::size_t shape = static_cast<std::size_t>(seed) % test::sweep::sweep_shapes().size();
      test::sweep::SourceRandom random(static_cast<std::uint32_t>(seed) * 2654435761u + 17u);
      const std::string source = turned(kind->source(random, test::sweep::sweep_shapes()[shape]), family.direction);
      ++c.charts;
      std::vector<std::string> faults;
      std::string svg;
      try {
        const bool state = family.kind == "state";
        const FlowchartGraph graph = state ? parse_state_diagram(source) : parse_mermaid(source);
        const LayoutResult layout = state ? compute_layout(graph) : compute_layout_with_config(graph, RenderConfig{});
        faults = test::membership_faults(graph, layout);
        svg = render_mermaid_to_svg(source, &theme);
      } catch (const std::exception&) {
        ++c.refused;
        continue;
      }
      for (const std::string& f : faults) {
        if (f.starts_with("frame ")) ++c.frame_on_frame;
        if (f.starts_with("node ")) ++c.node_in_frame;
        if (f.starts_with("edge ") && f.find(" through node ") != std::string::npos) ++c.edge_through_node;
        if (f.starts_with("edge ") && f.find(" through frame ") != std::string::npos) ++c.edge_through_frame;
      }
      if (!faults.empty()) {
        ++c.faulty;
        if (!keep.empty()) {
          std::string stem = family.name;
          for (char& ch : stem) ch = (ch == ' ' || ch == '/') ? '-' : ch;
          std::ofstream(keep + "/" + stem + "-" + std::to_string(seed) + ".mmd") << source;
        }
      }
      const test::FaultCounts drawn = test::count_by_sort(test::drawing_faults(svg, kind->reading));
      bool any = false;
      for (std::size_t k = 0; k < drawn.size(); ++k) c.drawn[k] += drawn[k], any = any || drawn[k] > 0;
      c.drawn_faulty += any ? 1 : 0;
    }
    auto at = [&](test::FaultSort sort) {
      for (std::size_t k = 0; k < test::kFaultSorts.size(); ++k) {
        if (test::kFaultSorts[k] == sort) return c.drawn[k];
      }
      return std::size_t{0};
    };
    std::printf("%-14s %6d %6d %7d %8d %8d %8d %8d | %8d %8zu %8zu %8zu\n", family.name.c_str(), c.charts, c.faulty,
                c.frame_on_frame, c.node_in_frame, c.edge_through_node, c.edge_through_frame, c.refused, c.drawn_faulty,
                at(test::FaultSort::TextOnText), at(test::FaultSort::BoxOnBox), at(test::FaultSort::LineThroughBox));
  }
  return 0;
}
