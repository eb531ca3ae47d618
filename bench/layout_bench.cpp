// Random layered flowcharts of 100, 1,000 and 3,000 nodes drawn whole, Mermaid text to SVG text,
// with the time and the peak heap in use during one drawing. Two families of graphs:
// - "graph": layers of about ten nodes, about 1.5 edges per node (each node an edge from the
//   layer above and, half of the time, a second from one or two layers above), five subgraphs of
//   ten nodes in the first layers whose members' edges leave them, and every eighth edge labelled.
// - "deep": n nodes in about sqrt(n) layers (node i in layer i mod L); each node has an edge (half
//   of the time two) to a random node of the next layer or, one time in five, of a layer two to
//   four further down; five subgraphs of ten consecutive nodes, so that each spans ten layers
//   with one node per layer; no edge labels. Drawn with two seeds.
//
//   orvex_layout_bench [--benchmark_filter=...]   the timings
//   orvex_layout_bench --write DIR                writes graph-N.{mmd,dot}, deep-N-s42.{mmd,dot}
//                                                 and deep-N-s7.{mmd,dot} for N in 100, 1000,
//                                                 3000 (the same graphs for both programs)
// bench/layout_vs_dot.sh writes the graphs with the last and draws them with orvex_layout_render
// (bench/layout_render.cpp) to compare with Graphviz dot.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "diagram/render.h"

namespace {

// Heap accounting for the peak-memory counter, switched on for one extra drawing after the timed
// ones so that it does not weigh on the times. Blocks are measured by their usable size.
bool g_counting = false;
std::int64_t g_in_use = 0;
std::int64_t g_peak = 0;

}  // namespace

void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (!p) throw std::bad_alloc();
  if (g_counting) {
    g_in_use += static_cast<std::int64_t>(malloc_usable_size(p));
    g_peak = std::max(g_peak, g_in_use);
  }
  return p;
}

void operator delete(void* p) noexcept {
  if (!p) return;
  if (g_counting) g_in_use -= static_cast<std::int64_t>(malloc_usable_size(p));
  std::free(p);
}

void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

struct Edge {
  int from, to;
  bool labelled;
};

struct RandomGraph {
  int nodes = 0;
  std::vector<int> group;  // subgraph of each node, -1 for none
  std::vector<Edge> edges;
};

RandomGraph random_graph(int nodes, std::uint32_t seed) {
  std::mt19937 rng(seed);
  auto below = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint32_t>(n)); };
  constexpr int kLayer = 10;
  constexpr int kGroups = 5;
  constexpr int kGroupSize = 10;
  RandomGraph g;
  g.nodes = nodes;
  g.group.assign(static_cast<std::size_t>(nodes), -1);
  // Group k takes every fifth node of the first fifty, so that each spreads over five layers.
  for (int i = 0; i < std::min(nodes, kGroups * kGroupSize); ++i) g.group[static_cast<std::size_t>(i)] = i % kGroups;
  auto add = [&](int from, int to) {
    g.edges.push_back(Edge{from, to, (g.edges.size() + 1) % 8 == 0});
  };
  for (int i = kLayer; i < nodes; ++i) {
    const int layer = i / kLayer;
    add((layer - 1) * kLayer + below(kLayer), i);
    if (below(2) == 0) {
      const int back = layer >= 2 && below(3) == 0 ? 2 : 1;
      add((layer - back) * kLayer + below(kLayer), i);
    }
  }
  return g;
}

// The "deep" family: few, long layers and subgraphs running down through ten of them.
RandomGraph deep_graph(int nodes, std::uint32_t seed) {
  std::mt19937 rng(seed);
  auto below = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint32_t>(n)); };
  const int layers = std::max(1, static_cast<int>(std::lround(std::sqrt(static_cast<double>(nodes)))));
  RandomGraph g;
  g.nodes = nodes;
  g.group.assign(static_cast<std::size_t>(nodes), -1);
  for (int i = 0; i < std::min(nodes, 50); ++i) g.group[static_cast<std::size_t>(i)] = i / 10;
  // The nodes of layer l are l, l + L, l + 2L, ...
  auto layer_size = [&](int l) { return (nodes - l + layers - 1) / layers; };
  for (int i = 0; i < nodes; ++i) {
    const int layer = i % layers;
    const int count = below(2) == 0 ? 2 : 1;
    for (int k = 0; k < count; ++k) {
      const int target = layer + (below(5) == 0 ? 2 + below(3) : 1);
      if (target >= layers || layer_size(target) <= 0) continue;
      g.edges.push_back(Edge{i, target + layers * below(layer_size(target)), false});
    }
  }
  return g;
}

std::string label_of(int i) { return "Step " + std::to_string(i * 37 % 1000); }

std::string mermaid_text(const RandomGraph& g) {
  std::string text = "graph TD\n";
  for (int k = 0; k < 5; ++k) {
    text += "subgraph group" + std::to_string(k) + "\n";
    for (int i = 0; i < g.nodes; ++i) {
      if (g.group[static_cast<std::size_t>(i)] == k) {
        text += "n" + std::to_string(i) + "[" + label_of(i) + "]\n";
      }
    }
    text += "end\n";
  }
  for (int i = 0; i < g.nodes; ++i) {
    if (g.group[static_cast<std::size_t>(i)] < 0) {
      text += "n" + std::to_string(i) + "[" + label_of(i) + "]\n";
    }
  }
  for (std::size_t e = 0; e < g.edges.size(); ++e) {
    const Edge& edge = g.edges[e];
    text += "n" + std::to_string(edge.from) +
            (edge.labelled ? " -->|e" + std::to_string(e) + "| " : " --> ") + "n" +
            std::to_string(edge.to) + "\n";
  }
  return text;
}

std::string dot_text(const RandomGraph& g) {
  std::string text = "digraph G {\nnode [shape=box];\n";
  for (int k = 0; k < 5; ++k) {
    text += "subgraph cluster_group" + std::to_string(k) + " {\nlabel=\"group" +
            std::to_string(k) + "\";\n";
    for (int i = 0; i < g.nodes; ++i) {
      if (g.group[static_cast<std::size_t>(i)] == k) {
        text += "n" + std::to_string(i) + " [label=\"" + label_of(i) + "\"];\n";
      }
    }
    text += "}\n";
  }
  for (int i = 0; i < g.nodes; ++i) {
    if (g.group[static_cast<std::size_t>(i)] < 0) {
      text += "n" + std::to_string(i) + " [label=\"" + label_of(i) + "\"];\n";
    }
  }
  for (std::size_t e = 0; e < g.edges.size(); ++e) {
    const Edge& edge = g.edges[e];
    text += "n" + std::to_string(edge.from) + " -> n" + std::to_string(edge.to) +
            (edge.labelled ? " [label=\"e" + std::to_string(e) + "\"]" : "") + ";\n";
  }
  return text + "}\n";
}

constexpr int kSizes[] = {100, 1000, 3000};
constexpr std::uint32_t kSeed = 42;
constexpr std::uint32_t kDeepSeeds[] = {42, 7};

void BM_DrawFlowchart(benchmark::State& state) {
  const std::string text = mermaid_text(random_graph(static_cast<int>(state.range(0)), kSeed));
  for (auto _ : state) {
    std::string svg = orvex::diagram::render_mermaid_to_svg(text);
    benchmark::DoNotOptimize(svg);
  }
  g_in_use = 0;
  g_peak = 0;
  g_counting = true;
  {
    std::string svg = orvex::diagram::render_mermaid_to_svg(text);
    benchmark::DoNotOptimize(svg);
  }
  g_counting = false;
  state.counters["peak_heap_MiB"] = static_cast<double>(g_peak) / (1024.0 * 1024.0);
}

BENCHMARK(BM_DrawFlowchart)->Arg(100)->Arg(1000)->Arg(3000)->Unit(benchmark::kMillisecond);

void BM_DrawDeepFlowchart(benchmark::State& state) {
  const std::string text = mermaid_text(deep_graph(static_cast<int>(state.range(0)), kDeepSeeds[0]));
  for (auto _ : state) {
    std::string svg = orvex::diagram::render_mermaid_to_svg(text);
    benchmark::DoNotOptimize(svg);
  }
}

BENCHMARK(BM_DrawDeepFlowchart)->Arg(100)->Arg(1000)->Arg(3000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--write") == 0) {
    auto write = [&](const RandomGraph& g, const std::string& name) {
      const std::string base = std::string(argv[2]) + "/" + name;
      std::ofstream(base + ".mmd") << mermaid_text(g);
      std::ofstream(base + ".dot") << dot_text(g);
    };
    for (const int n : kSizes) {
      write(random_graph(n, kSeed), "graph-" + std::to_string(n));
      for (const std::uint32_t seed : kDeepSeeds) {
        write(deep_graph(n, seed), "deep-" + std::to_string(n) + "-s" + std::to_string(seed));
      }
    }
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
