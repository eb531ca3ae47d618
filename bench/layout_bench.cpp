// Lays out random layered graphs of growing size (about 1.5 edges per node, some clusters, some
// edge labels) and reports the time and the peak heap in use during one layout, so that the
// growth of the cost with the size is visible. Run: orvex_layout_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <malloc.h>
#include <new>
#include <random>
#include <string>

#include "layout/layout.h"

namespace {

// Heap accounting for the peak-memory counter, switched on for one extra layout after the timed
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

using orvex::layout::Graph;
using orvex::layout::GraphEdge;
using orvex::layout::GraphNode;
using orvex::layout::GraphOption;

std::string numbered(const char* prefix, int n) {
  std::string name(prefix);
  name += std::to_string(n);
  return name;
}

// A random layered graph: nodes fill layers of about 12; each node after the first layer gets
// one edge from the layer above and, half of the time, a second one from one or two layers
// above. Every 40th node starts a cluster of the next six nodes; every 8th edge has a label.
Graph random_layered_graph(int nodes, std::uint32_t seed) {
  std::mt19937 rng(seed);
  auto below = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint32_t>(n)); };
  Graph g(GraphOption{true, true, true});
  const int width = 12;
  for (int i = 0; i < nodes; ++i) {
    GraphNode n;
    n.width = static_cast<float>(30 + below(90));
    n.height = static_cast<float>(30 + below(20));
    g.set_node(numbered("n", i), n);
  }
  for (int c = 0; c + 6 < nodes; c += 40) {
    const std::string cluster = numbered("cluster", c);
    for (int k = c; k < c + 6; ++k) g.set_parent(numbered("n", k), cluster);
  }
  int edges = 0;
  auto add_edge = [&](int from, int to) {
    GraphEdge label;
    if (++edges % 8 == 0) {
      label.width = 40;
      label.height = 14;
    }
    label.label_offset.reset();
    g.set_edge(numbered("n", from), numbered("n", to), label, numbered("e", edges));
  };
  for (int i = width; i < nodes; ++i) {
    const int layer = i / width;
    add_edge((layer - 1) * width + below(width), i);
    if (below(2) == 0) {
      const int back = layer >= 2 && below(3) == 0 ? 2 : 1;
      add_edge((layer - back) * width + below(width), i);
    }
  }
  return g;
}

void BM_Layout(benchmark::State& state) {
  const Graph input = random_layered_graph(static_cast<int>(state.range(0)), 42);
  for (auto _ : state) {
    state.PauseTiming();
    Graph g = input;
    state.ResumeTiming();
    orvex::layout::layout(g);
    benchmark::DoNotOptimize(g.graph().width);
  }
  // The peak heap in use during one layout, above what the caller's graph already holds.
  Graph g = input;
  g_in_use = 0;
  g_peak = 0;
  g_counting = true;
  orvex::layout::layout(g);
  g_counting = false;
  state.counters["nodes"] = static_cast<double>(input.node_count());
  state.counters["edges"] = static_cast<double>(input.edge_count());
  state.counters["peak_heap_MB"] = static_cast<double>(g_peak) / (1024.0 * 1024.0);
}

BENCHMARK(BM_Layout)->Arg(100)->Arg(1000)->Arg(3000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
