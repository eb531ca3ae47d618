// Flowcharts and state diagrams for the sweep.
#include "user_sources.h"

namespace orvex::diagram::test::sweep {
namespace {

// ---- flowchart ---------------------------------------------------------------------------------

std::string flowchart_node(SourceRandom& r, const std::string& id, const std::string& text) {
  static const std::vector<std::pair<std::string, std::string>> kShapes = {
      {"[", "]"}, {"[", "]"}, {"[", "]"}, {"(", ")"}, {"{", "}"}, {"([", "])"}, {"[[", "]]"},
      {"[(", ")]"}, {"((", "))"}, {">", "]"}, {"{{", "}}"}};
  const auto& [open, close] = r.pick(kShapes);
  return id + open + "\"" + text + "\"" + close;
}

std::string flowchart_source(SourceRandom& r, const SourceShape& shape) {
  const int n = r.count(shape.scale);
  static const std::vector<std::string> kDirections = {"TD", "LR", "TD", "BT", "RL"};
  static const std::vector<std::string> kArrows = {"-->", "-->", "-->", "---", "-.->", "==>"};
  std::string out = "flowchart " + r.pick(kDirections) + "\n";
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) ids.push_back(r.id("n", i));
  // Some nodes in subgraphs of consecutive members.
  int at = 0;
  while (at < n) {
    if (n > 6 && r.chance(0.2)) {
      const int size = std::min(n - at, r.between(2, 5));
      out += "subgraph g" + std::to_string(at) + " [\"" + r.label(shape) + "\"]\n";
      for (int k = 0; k < size; ++k) out += "  " + flowchart_node(r, ids[at + k], r.label(shape)) + "\n";
      out += "end\n";
      at += size;
    } else {
      out += flowchart_node(r, ids[at], r.label(shape)) + "\n";
      ++at;
    }
  }
  // A tree, then a few edges across it.
  auto edge = [&](int from, int to) {
    std::string line = ids[from] + " " + r.pick(kArrows);
    if (r.chance(shape.long_texts ? 0.4 : 0.25)) line += "|" + r.label(shape) + "|";
    out += line + " " + ids[to] + "\n";
  };
  for (int i = 1; i < n; ++i) edge(r.below(i), i);
  for (int k = 0; k < n / 5; ++k) edge(r.below(n), r.below(n));
  return out;
}

// ---- state diagram -----------------------------------------------------------------------------

std::string state_source(SourceRandom& r, const SourceShape& shape) {
  const int n = r.count(shape.scale);
  std::string out = "stateDiagram-v2\n";
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) {
    ids.push_back(r.id("S", i));
    if (i > 2 && r.chance(0.1)) {
      out += "state " + ids.back() + " <<choice>>\n";
    } else if (shape.long_texts || r.chance(0.3)) {
      out += "state \"" + r.label(shape) + "\" as " + ids.back() + "\n";
    }
  }
  auto transition = [&](const std::string& from, const std::string& to) {
    std::string line = from + " --> " + to;
    if (r.chance(0.5)) line += " : " + (shape.long_texts ? r.phrase(2, 5) : r.word());
    out += line + "\n";
  };
  transition("[*]", ids[0]);
  for (int i = 1; i < n; ++i) transition(ids[static_cast<std::size_t>(r.below(i))], ids[static_cast<std::size_t>(i)]);
  for (int k = 0; k < n / 6; ++k) transition(ids[static_cast<std::size_t>(r.below(n))], ids[static_cast<std::size_t>(r.below(n))]);
  transition(ids[static_cast<std::size_t>(n - 1)], "[*]");
  return out;
}

}  // namespace

std::vector<KindSweep> graph_sweeps() {
  // Edge paths are the lines that join boxes. An edge label sits on a box with corners of 8, a
  // radius no node shape draws: on a dark page its outline takes the edges' colour, not the light
  // grey by which a label's box is known on a light one.
  DrawingReading graph;
  graph.role = [](const DrawnShape& s) -> std::optional<Role> {
    if (s.name == "path" && !s.filled && s.stroked) return Role::Line;
    if (s.name == "rect" && s.attribute("rx") == "8") return Role::Backdrop;
    return std::nullopt;
  };
  return {
      {"flowchart", flowchart_source, graph},
      {"state", state_source, graph},
  };
}

}  // namespace orvex::diagram::test::sweep
