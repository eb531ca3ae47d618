// Lays out random layered graphs of growing size (about 1.5 edges per node, some clusters, some
// edge labels) and reports the time and the peak heap in use during one layout, so that the
// growth of the cost with the size is visible. Run: orvex_layout_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <random>
#include <string>

#include "layout/layout.h"

namespace {

// Heap accounting for the peak-memory counter: every allocation of the process goes through
// these, the peak is reset before each layout.
std::atomic<std::int64_t> g_in_use{0};
std::atomic<std::int64_t> g_peak{0};

void note_allocation(std::int64_t bytes) {
  const std::int64_t now = g_in_use.fetch_add(bytes) + bytes;
  std::int64_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

void* operator new(std::size_t size) {
  void* p = std::malloc(size + 16);
  if (!p) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = size;
  note_allocation(static_cast<std::int64_t>(size));
  return static_cast<char*>(p) + 16;
}

void operator delete(void* p) noexcept {
  if (!p) return;
  char* base = static_cast<char*>(p) - 16;
  g_in_use.fetch_sub(static_cast<std::int64_t>(*reinterpret_cast<std::size_t*>(base)));
  std::free(base);
}

void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using orvex::layout::Graph;
using orvex::layout::GraphEdge;
using orvex::layout::GraphNode;
using orvex::layout::GraphOption;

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
    g.set_node("n" + std::to_string(i), n);
  }
  for (int c = 0; c + 6 < nodes; c += 40) {
    const std::string cluster = "cluster" + std::to_string(c);
    for (int k = c; k < c + 6; ++k) g.set_parent("n" + std::to_string(k), cluster);
  }
  int edges = 0;
  auto add_edge = [&](int from, int to) {
    GraphEdge label;
    if (++edges % 8 == 0) {
      label.width = 40;
      label.height = 14;
    }
    label.label_offset.reset();
    g.set_edge("n" + std::to_string(from), "n" + std::to_string(to), label, "e" + std::to_string(edges));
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
  std::int64_t peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Graph g = input;
    g_peak.store(g_in_use.load());
    const std::int64_t before = g_in_use.load();
    state.ResumeTiming();
    orvex::layout::layout(g);
    benchmark::DoNotOptimize(g.graph().width);
    state.PauseTiming();
    peak = std::max(peak, g_peak.load() - before);
    state.ResumeTiming();
  }
  state.counters["nodes"] = static_cast<double>(input.node_count());
  state.counters["edges"] = static_cast<double>(input.edge_count());
  state.counters["peak_heap_MB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
}

BENCHMARK(BM_Layout)->Arg(100)->Arg(1000)->Arg(3000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
