// Random layered flowcharts of 100, 1,000 and 3,000 nodes drawn whole, Mermaid text to SVG text,
// with the time and the peak heap in use during one drawing. Two families of graphs:
// - "graph": layers of about ten nodes, about 1.5 edges per node (each node an edge from the
//   layer above and, half of the time, a second from one or two layers above), five subgraphs of
//   ten nodes in the first layers whose members' edges leave them, and every eighth edge labelled.
// - "deep": n nodes in about sqrt(n) layers (node i in layer i mod L); each node has an edge (half
//   of the time two) to a random node of the next layer or, one time in five, of a layer two to
//   four further down; five subgraphs of ten consecutive nodes, so that each spans ten layers
//   with one node per layer; no edge labels. Drawn with two seeds.
// - "fan": wide fan-out trees from three roots, each node with three to eight children; one node
//   in five also has an edge into a sibling's subtree and one in thirty-three an edge back to an
//   ancestor; node labels of 1 to 40 characters with spaces and non-ASCII letters, one edge in
//   ten labelled; subgraphs nested two and three deep around a node and its children, each with
//   an edge from the subgraph to the tree parent of its first node. Drawn with two seeds (with
//   seed 42 dot gives up at 3,000 nodes, "trouble in init_rank", and has nothing to compare).
// - "band": left to right, few and tall ranks (about sqrt(n)/2 of them); each node an edge from
//   the rank before and, one time in three, a second from one or two ranks before; one edge in
//   twelve doubled (a parallel edge), one node in twenty with a loop, one edge in four labelled;
//   four subgraphs side by side across the second and third ranks. Drawn with two seeds.
// - "hub": one to four hubs in any direction, every other node joined to one of them (from it
//   six times in ten, into it otherwise) and three in ten also to a random node; edge labels of
//   one to three words on 85 % of the edges; four subgraphs of three to eight nodes that are no
//   hubs. Drawn with two seeds; thirty seeds at 100 nodes are written for label counts.
// - "mesh": a grid about as wide as tall, top to bottom, each node an edge to its right and its
//   lower neighbour and, one time in six, to the one diagonally below; every fourth edge
//   labelled. Drawn with one seed.
// - "nest" (written only, for label counts): about sixty nodes in subgraphs nested up to three
//   deep, any direction, a tree of edges with a fifth more across it, subgraphs among their ends,
//   half of them labelled.
//
//   orvex_layout_bench [--benchmark_filter=...]   the timings
//   orvex_layout_bench --write DIR                writes graph-N.{mmd,dot}, deep-N-s42.{mmd,dot},
//                                                 deep-N-s7.{mmd,dot}, fan-N-s7.{mmd,dot} and
//                                                 fan-N-s11.{mmd,dot}, band-N-s3.{mmd,dot},
//                                                 band-N-s5.{mmd,dot}, hub-N-s1.{mmd,dot},
//                                                 hub-N-s2.{mmd,dot} and mesh-N.{mmd,dot} for N in
//                                                 100, 1000, 3000 (the same graphs for both
//                                                 programs), hub-100-s3 and hub-100-s7.{mmd,dot},
//                                                 and counted-hub-sK.mmd (100 nodes) and
//                                                 counted-nest-sK.mmd for K in 100 to 129
// bench/layout_vs_dot.sh writes the graphs with the last and draws them with orvex_layout_render
// (bench/layout_render.cpp) to compare with Graphviz dot; bench/label_crossings.sh counts the
// labels that other edges cross in the thirty hub and nest drawings.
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

// The replaced operator new takes its blocks from malloc, so operator delete frees them there; at
// -O3 GCC sees the inlined pair and warns of a mismatch that is none.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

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
  int from_group = -1;  // when set, the edge leaves this subgraph rather than the node `from`
  std::string text;     // the label, when labelled: "e" and the edge's number when empty
  int to_group = -1;    // when set, the edge enters this subgraph rather than the node `to`
};

struct RandomGraph {
  bool left_to_right = false;
  std::string direction;  // "TD", "LR", "BT" or "RL" where the family chooses one
  int nodes = 0;
  std::vector<int> group;         // innermost subgraph of each node, -1 for none
  std::vector<int> group_parent;  // enclosing subgraph of each subgraph, -1 for none
  std::vector<std::string> labels;  // the node labels, when not the generated "Step ..." ones
  std::vector<std::string> group_titles;  // the subgraph titles, when not their names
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
  g.group_parent.assign(kGroups, -1);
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
  g.group_parent.assign(5, -1);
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

// A label of 1 to 40 characters: words of letters, some of them outside ASCII, between spaces.
std::string fan_label(std::mt19937& rng) {
  static const char* const kLetters[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "k", "l",
                                         "m", "n", "o", "p", "r", "s", "t", "u", "v", "w", "z",
                                         "é", "ü", "ß", "ø", "å", "ç", "ł", "ж", "λ", "ñ"};
  constexpr int kLetterCount = sizeof(kLetters) / sizeof(kLetters[0]);
  const int length = 1 + static_cast<int>(rng() % 40u);
  std::string text;
  int word = 0;
  for (int i = 0; i < length; ++i) {
    // A space now and then, never first, last or twice in a row.
    if (word >= 2 && i + 1 < length && rng() % 5u == 0) {
      text += ' ';
      word = 0;
      continue;
    }
    text += kLetters[rng() % static_cast<std::uint32_t>(kLetterCount)];
    ++word;
  }
  return text;
}

// The "fan" family: trees from three roots, wide rather than deep, with edges across and back.
RandomGraph fan_graph(int nodes, std::uint32_t seed) {
  std::mt19937 rng(seed);
  auto below = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint32_t>(n)); };
  RandomGraph g;
  g.nodes = nodes;
  g.group.assign(static_cast<std::size_t>(nodes), -1);
  std::vector<int> parent(static_cast<std::size_t>(nodes), -1);
  std::vector<std::vector<int>> children(static_cast<std::size_t>(nodes));
  std::vector<int> depth(static_cast<std::size_t>(nodes), 0);
  auto add = [&](int from, int to) {
    g.edges.push_back(Edge{from, to, (g.edges.size() + 1) % 10 == 0});
  };
  // Breadth first: each node in turn gets three to eight children until there are enough.
  int made = std::min(nodes, 3);
  for (int v = 0; v < nodes && made < nodes; ++v) {
    const int count = 3 + below(6);
    for (int k = 0; k < count && made < nodes; ++k, ++made) {
      parent[static_cast<std::size_t>(made)] = v;
      depth[static_cast<std::size_t>(made)] = depth[static_cast<std::size_t>(v)] + 1;
      children[static_cast<std::size_t>(v)].push_back(made);
      add(v, made);
    }
  }
  for (int v = 0; v < nodes; ++v) g.labels.push_back(fan_label(rng));
  for (int u = 3; u < nodes; ++u) {
    const auto& siblings = children[static_cast<std::size_t>(parent[static_cast<std::size_t>(u)])];
    if (below(5) == 0 && siblings.size() > 1) {
      // Into a sibling's subtree: the sibling, a child or a grandchild of it.
      int v = siblings[static_cast<std::size_t>(below(static_cast<int>(siblings.size())))];
      for (int step = below(3); step > 0 && v != u; --step) {
        const auto& next = children[static_cast<std::size_t>(v)];
        if (next.empty()) break;
        v = next[static_cast<std::size_t>(below(static_cast<int>(next.size())))];
      }
      if (v != u) add(u, v);
    }
    if (below(33) == 0) {
      int a = parent[static_cast<std::size_t>(u)];
      for (int up = below(depth[static_cast<std::size_t>(u)]); up > 0 && parent[static_cast<std::size_t>(a)] >= 0; --up) {
        a = parent[static_cast<std::size_t>(a)];
      }
      add(u, a);
    }
  }
  // Subgraphs around every third node of the first level below the roots: the node and its
  // children; inside it, one child with its children; for every other one a third level.
  std::vector<int> first_level;
  for (int v = 0; v < nodes; ++v) {
    if (depth[static_cast<std::size_t>(v)] == 1 && v % 3 == 0) first_level.push_back(v);
  }
  for (std::size_t k = 0; k < first_level.size() && k < 6; ++k) {
    int top = first_level[k];
    int enclosing = -1;
    const int levels = k % 2 == 0 ? 2 : 3;
    for (int level = 0; level < levels; ++level) {
      const int id = static_cast<int>(g.group_parent.size());
      g.group_parent.push_back(enclosing);
      g.group[static_cast<std::size_t>(top)] = id;
      const auto& kids = children[static_cast<std::size_t>(top)];
      for (int child : kids) g.group[static_cast<std::size_t>(child)] = id;
      g.edges.push_back(Edge{top, parent[static_cast<std::size_t>(top)], false, id});
      if (kids.empty()) break;
      enclosing = id;
      top = kids[static_cast<std::size_t>(below(static_cast<int>(kids.size())))];
    }
  }
  return g;
}

// The "band" family: left to right, tall ranks, parallel edges, loops, many labels, subgraphs side
// by side.
RandomGraph band_graph(int nodes, std::uint32_t seed) {
  std::mt19937 rng(seed);
  auto below = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint32_t>(n)); };
  const int ranks = std::max(3, static_cast<int>(std::lround(std::sqrt(static_cast<double>(nodes)) / 2)));
  const int per_rank = (nodes + ranks - 1) / ranks;
  RandomGraph g;
  g.left_to_right = true;
  g.nodes = nodes;
  g.group.assign(static_cast<std::size_t>(nodes), -1);
  // Node i is the (i mod per_rank)-th of rank i / per_rank.
  auto node = [&](int rank, int k) { return std::min(nodes - 1, rank * per_rank + k); };
  auto add = [&](int from, int to) {
    g.edges.push_back(Edge{from, to, (g.edges.size() + 1) % 4 == 0});
    if (below(12) == 0) g.edges.push_back(Edge{from, to, (g.edges.size() + 1) % 4 == 0});
  };
  for (int i = per_rank; i < nodes; ++i) {
    const int rank = i / per_rank;
    add(node(rank - 1, below(per_rank)), i);
    if (below(3) == 0) {
      const int back = rank >= 2 && below(2) == 0 ? 2 : 1;
      add(node(rank - back, below(per_rank)), i);
    }
  }
  for (int i = 0; i < nodes; ++i) {
    if (below(20) == 0) g.edges.push_back(Edge{i, i, (g.edges.size() + 1) % 4 == 0});
  }
  // Four subgraphs side by side: group k holds a run of nodes of the second and the third rank.
  const int run = std::max(1, per_rank / 8);
  for (int k = 0; k < 4; ++k) {
    g.group_parent.push_back(-1);
    for (int rank = 1; rank <= 2 && rank < ranks; ++rank) {
      for (int j = 0; j < run; ++j) {
        const int v = rank * per_rank + k * 2 * run + j;
        if (v < nodes) g.group[static_cast<std::size_t>(v)] = k;
      }
    }
  }
  return g;
}

// Words of the labels of the hub and nest families.
std::string words(std::mt19937& rng, int low, int high) {
  static const char* const kWords[] = {"order", "invoice", "customer", "payment", "check", "retry", "the",
                                       "a", "of", "for", "ship", "stock", "email", "notify", "owner",
                                       "review", "approve", "reject", "queue", "store", "parse", "load",
                                       "send", "fail", "timeout", "cancel", "refund"};
  constexpr std::uint32_t kCount = sizeof(kWords) / sizeof(kWords[0]);
  const int count = low + static_cast<int>(rng() % static_cast<std::uint32_t>(high - low + 1));
  std::string text;
  for (int i = 0; i < count; ++i) text += (i ? " " : "") + std::string(kWords[rng() % kCount]);
  text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text;
}

// The "hub" family: a few hubs that nearly every node is joined to, labels on most edges.
RandomGraph hub_graph(int nodes, std::uint32_t seed) {
  std::mt19937 rng(seed);
  auto below = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint32_t>(n)); };
  static const char* const kDirections[] = {"TD", "LR", "BT", "RL"};
  RandomGraph g;
  g.nodes = nodes;
  g.direction = kDirections[below(4)];
  const int hubs = 1 + below(4);
  g.group.assign(static_cast<std::size_t>(nodes), -1);
  for (int i = 0; i < nodes; ++i) g.labels.push_back((i < hubs ? "Hub " : "Step ") + std::to_string(i));
  int at = hubs;
  for (int k = 0; k < 4 && at < nodes; ++k) {
    g.group_parent.push_back(-1);
    g.group_titles.push_back(words(rng, 1, 3));
    for (int size = 3 + below(6); size > 0 && at < nodes; --size) g.group[static_cast<std::size_t>(at++)] = k;
  }
  auto add = [&](int from, int to) {
    const bool labelled = below(100) < 85;
    g.edges.push_back(Edge{from, to, labelled, -1, labelled ? words(rng, 1, 3) : ""});
  };
  for (int i = hubs; i < nodes; ++i) {
    const int hub = below(hubs);
    if (below(10) < 6) {
      add(hub, i);
    } else {
      add(i, hub);
    }
    if (below(10) < 3) {
      const int other = below(nodes);
      if (other != i) add(i, other);
    }
  }
  return g;
}

// The "mesh" family: a grid of right and downward edges with a few diagonals.
RandomGraph mesh_graph(int nodes, std::uint32_t seed) {
  std::mt19937 rng(seed);
  const int side = std::max(2, static_cast<int>(std::lround(std::sqrt(static_cast<double>(nodes)))));
  RandomGraph g;
  g.nodes = nodes;
  g.group.assign(static_cast<std::size_t>(nodes), -1);
  auto add = [&](int from, int to) {
    if (to < nodes) g.edges.push_back(Edge{from, to, (g.edges.size() + 1) % 4 == 0});
  };
  for (int i = 0; i < nodes; ++i) {
    if ((i + 1) % side != 0) add(i, i + 1);
    add(i, i + side);
    if ((i + 1) % side != 0 && rng() % 6u == 0) add(i, i + side + 1);
  }
  return g;
}

// The "nest" family: subgraphs nested up to three deep and edges across them and to them.
RandomGraph nest_graph(std::uint32_t seed) {
  std::mt19937 rng(seed);
  auto below = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint32_t>(n)); };
  static const char* const kDirections[] = {"TD", "LR", "BT", "RL"};
  RandomGraph g;
  g.direction = kDirections[below(4)];
  const int nodes = 50 + below(21);
  g.nodes = nodes;
  g.group.assign(static_cast<std::size_t>(nodes), -1);
  std::vector<int> depth;
  for (int k = 0; k < 4 + below(5); ++k) {
    const int parent = below(static_cast<int>(g.group_parent.size()) + 1) - 1;
    const bool nested = parent >= 0 && depth[static_cast<std::size_t>(parent)] < 2;
    g.group_parent.push_back(nested ? parent : -1);
    g.group_titles.push_back(words(rng, 1, 3));
    depth.push_back(nested ? depth[static_cast<std::size_t>(parent)] + 1 : 0);
  }
  const int groups = static_cast<int>(g.group_parent.size());
  for (int i = 0; i < nodes; ++i) {
    g.labels.push_back(words(rng, 1, 4));
    if (below(3) != 0) g.group[static_cast<std::size_t>(i)] = below(groups);
  }
  auto add = [&](int from, int to, int to_group) {
    const bool labelled = below(2) == 0;
    Edge edge{from, to, labelled, -1, labelled ? words(rng, 1, 3) : ""};
    edge.to_group = to_group;
    g.edges.push_back(edge);
  };
  for (int i = 1; i < nodes; ++i) add(below(i), i, -1);
  for (int k = 0; k < nodes / 5; ++k) add(below(nodes), below(nodes), -1);
  for (int k = 0; k < groups; ++k) add(below(nodes), 0, k);
  return g;
}

std::string label_of(const RandomGraph& g, int i) {
  return g.labels.empty() ? "Step " + std::to_string(i * 37 % 1000) : g.labels[static_cast<std::size_t>(i)];
}

std::string group_name(const RandomGraph& g, int k) {
  return (g.labels.empty() ? "group" : "fan") + std::to_string(k);
}

// The subgraph k with its nodes and the subgraphs inside it, in Mermaid's or dot's words.
void write_group(const RandomGraph& g, int k, bool dot, std::string& text) {
  const bool titled = static_cast<std::size_t>(k) < g.group_titles.size();
  const std::string title = titled ? g.group_titles[static_cast<std::size_t>(k)] : group_name(g, k);
  text += dot ? "subgraph cluster_" + group_name(g, k) + " {\nlabel=\"" + title + "\";\n"
              : "subgraph " + group_name(g, k) + (titled ? " [" + title + "]" : "") + "\n";
  for (int i = 0; i < g.nodes; ++i) {
    if (g.group[static_cast<std::size_t>(i)] != k) continue;
    text += dot ? "n" + std::to_string(i) + " [label=\"" + label_of(g, i) + "\"];\n"
                : "n" + std::to_string(i) + "[" + label_of(g, i) + "]\n";
  }
  for (std::size_t inner = 0; inner < g.group_parent.size(); ++inner) {
    if (g.group_parent[inner] == k) write_group(g, static_cast<int>(inner), dot, text);
  }
  text += dot ? "}\n" : "end\n";
}

std::string mermaid_text(const RandomGraph& g) {
  std::string text = "graph " + (!g.direction.empty() ? g.direction : g.left_to_right ? "LR" : "TD") + "\n";
  for (std::size_t k = 0; k < g.group_parent.size(); ++k) {
    if (g.group_parent[k] < 0) write_group(g, static_cast<int>(k), false, text);
  }
  for (int i = 0; i < g.nodes; ++i) {
    if (g.group[static_cast<std::size_t>(i)] < 0) {
      text += "n" + std::to_string(i) + "[" + label_of(g, i) + "]\n";
    }
  }
  for (std::size_t e = 0; e < g.edges.size(); ++e) {
    const Edge& edge = g.edges[e];
    const std::string label = edge.text.empty() ? "e" + std::to_string(e) : edge.text;
    text += (edge.from_group >= 0 ? group_name(g, edge.from_group) : "n" + std::to_string(edge.from)) +
            (edge.labelled ? " -->|" + label + "| " : " --> ") +
            (edge.to_group >= 0 ? group_name(g, edge.to_group) : "n" + std::to_string(edge.to)) + "\n";
  }
  return text;
}

// An edge that leaves a subgraph leaves its cluster (ltail) from the subgraph's first node.
std::string dot_text(const RandomGraph& g) {
  std::string text = "digraph G {\n";
  if (std::any_of(g.edges.begin(), g.edges.end(), [](const Edge& e) { return e.from_group >= 0; })) {
    text += "compound=true;\n";
  }
  const std::string direction = !g.direction.empty() ? g.direction : g.left_to_right ? "LR" : "TD";
  if (direction != "TD") text += "rankdir=" + direction + ";\n";
  text += "node [shape=box];\n";
  for (std::size_t k = 0; k < g.group_parent.size(); ++k) {
    if (g.group_parent[k] < 0) write_group(g, static_cast<int>(k), true, text);
  }
  for (int i = 0; i < g.nodes; ++i) {
    if (g.group[static_cast<std::size_t>(i)] < 0) {
      text += "n" + std::to_string(i) + " [label=\"" + label_of(g, i) + "\"];\n";
    }
  }
  for (std::size_t e = 0; e < g.edges.size(); ++e) {
    const Edge& edge = g.edges[e];
    std::string attributes;
    if (edge.labelled) attributes = "label=\"" + (edge.text.empty() ? "e" + std::to_string(e) : edge.text) + "\"";
    if (edge.from_group >= 0) attributes = "ltail=cluster_" + group_name(g, edge.from_group);
    text += "n" + std::to_string(edge.from) + " -> n" + std::to_string(edge.to) +
            (attributes.empty() ? "" : " [" + attributes + "]") + ";\n";
  }
  return text + "}\n";
}

constexpr int kSizes[] = {100, 1000, 3000};
constexpr std::uint32_t kSeed = 42;
constexpr std::uint32_t kDeepSeeds[] = {42, 7};
constexpr std::uint32_t kFanSeeds[] = {7, 11};
constexpr std::uint32_t kBandSeeds[] = {3, 5};
constexpr std::uint32_t kHubSeeds[] = {1, 2};
// Further hub graphs of 100 nodes, written only, for the instruction counts against dot.
constexpr std::uint32_t kComparedHubSeeds[] = {3, 7};
constexpr std::uint32_t kMeshSeed = 4;
// The thirty hub and nest graphs of the label counts.
constexpr std::uint32_t kCountedSeeds = 100;
constexpr int kCounted = 30;

// Times drawing the graph's Mermaid text.
void time_drawing(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    std::string svg = orvex::diagram::render_mermaid_to_svg(text);
    benchmark::DoNotOptimize(svg);
  }
}

void BM_DrawFlowchart(benchmark::State& state) {
  const std::string text = mermaid_text(random_graph(static_cast<int>(state.range(0)), kSeed));
  time_drawing(state, text);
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
  time_drawing(state, mermaid_text(deep_graph(static_cast<int>(state.range(0)), kDeepSeeds[0])));
}

BENCHMARK(BM_DrawDeepFlowchart)->Arg(100)->Arg(1000)->Arg(3000)->Unit(benchmark::kMillisecond);

void BM_DrawFanFlowchart(benchmark::State& state) {
  time_drawing(state, mermaid_text(fan_graph(static_cast<int>(state.range(0)), kFanSeeds[0])));
}

BENCHMARK(BM_DrawFanFlowchart)->Arg(100)->Arg(1000)->Arg(3000)->Unit(benchmark::kMillisecond);

void BM_DrawBandFlowchart(benchmark::State& state) {
  time_drawing(state, mermaid_text(band_graph(static_cast<int>(state.range(0)), kBandSeeds[0])));
}

BENCHMARK(BM_DrawBandFlowchart)->Arg(100)->Arg(1000)->Arg(3000)->Unit(benchmark::kMillisecond);

void BM_DrawHubFlowchart(benchmark::State& state) {
  time_drawing(state, mermaid_text(hub_graph(static_cast<int>(state.range(0)),
                                             kHubSeeds[static_cast<std::size_t>(state.range(1))])));
}

BENCHMARK(BM_DrawHubFlowchart)->Args({100, 0})->Args({100, 1})->Args({1000, 0})->Unit(benchmark::kMillisecond);

void BM_DrawMeshFlowchart(benchmark::State& state) {
  time_drawing(state, mermaid_text(mesh_graph(static_cast<int>(state.range(0)), kMeshSeed)));
}

BENCHMARK(BM_DrawMeshFlowchart)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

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
      for (const std::uint32_t seed : kFanSeeds) {
        write(fan_graph(n, seed), "fan-" + std::to_string(n) + "-s" + std::to_string(seed));
      }
      for (const std::uint32_t seed : kBandSeeds) {
        write(band_graph(n, seed), "band-" + std::to_string(n) + "-s" + std::to_string(seed));
      }
      for (const std::uint32_t seed : kHubSeeds) {
        write(hub_graph(n, seed), "hub-" + std::to_string(n) + "-s" + std::to_string(seed));
      }
      write(mesh_graph(n, kMeshSeed), "mesh-" + std::to_string(n));
    }
    for (const std::uint32_t seed : kComparedHubSeeds) write(hub_graph(100, seed), "hub-100-s" + std::to_string(seed));
    for (std::uint32_t seed = kCountedSeeds; seed < kCountedSeeds + kCounted; ++seed) {
      const std::string base = std::string(argv[2]) + "/";
      std::ofstream(base + "counted-hub-s" + std::to_string(seed) + ".mmd") << mermaid_text(hub_graph(100, seed));
      std::ofstream(base + "counted-nest-s" + std::to_string(seed) + ".mmd") << mermaid_text(nest_graph(seed));
    }
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
