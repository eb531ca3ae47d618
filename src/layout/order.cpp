#include "layout/order.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "layout/sort_subgraph.h"
#include "layout/util.h"

namespace orvex::layout::order {
namespace {

bool has_clusters(const Graph& g) {
  bool found = false;
  g.for_each_node([&](const std::string&, const GraphNode& n) { found = found || n.min_rank.has_value(); });
  return found;
}

// The weighted crossings between two layers, from the edges as (position in the south layer,
// weight) in north order, each north node's edges by ascending position: an accumulation tree over
// the south positions, kept in `tree` between calls.
float accumulated_crossings(const std::vector<std::pair<std::size_t, float>>& entries, std::size_t south_size,
                            std::vector<float>& tree) {
  std::size_t first = 1;
  while (first < south_size) first <<= 1;
  tree.assign(2 * first - 1, 0.0f);
  float count = 0.0f;
  for (const auto& [p, w] : entries) {
    std::size_t i = p + first - 1;
    tree[i] += w;
    float sum = 0.0f;
    while (i > 0) {
      if (i % 2 == 1) sum += tree[i + 1];
      i = (i - 1) / 2;
      tree[i] += w;
    }
    count += w * sum;
  }
  return count;
}

bool in_rank(const GraphNode& n, std::int32_t rank) {
  if (n.rank == rank) return true;
  return n.min_rank && n.max_rank && *n.min_rank <= rank && rank <= *n.max_rank;
}

}  // namespace

std::vector<std::vector<std::string>> init_order(const Graph& g) {
  std::vector<std::pair<std::string, std::int32_t>> leaves;
  std::int32_t max = 0;
  bool any = false;
  g.for_each_node([&](const std::string& v, const GraphNode& n) {
    if (g.has_children(v)) return;
    const std::int32_t r = n.rank.value_or(0);
    leaves.emplace_back(v, r);
    if (!any || r > max) max = r;
    any = true;
  });
  std::vector<std::vector<std::string>> layers(max >= 0 ? static_cast<std::size_t>(max) + 1 : 0);
  std::stable_sort(leaves.begin(), leaves.end(), [](const auto& a, const auto& b) { return a.second < b.second; });

  OrderedSet<std::string> visited;
  for (const auto& [start, start_rank] : leaves) {
    std::vector<std::string> stack{start};
    while (!stack.empty()) {
      std::string v = std::move(stack.back());
      stack.pop_back();
      if (!visited.insert(v)) continue;
      const std::int32_t r = g.node(v)->rank.value_or(0);
      // Every node reached here has a rank inside the layers; one that would not is left out.
      if (r >= 0 && static_cast<std::size_t>(r) < layers.size()) layers[static_cast<std::size_t>(r)].push_back(v);
      std::vector<std::string> next = g.successors(v).value_or(std::vector<std::string>{});
      for (auto it = next.rbegin(); it != next.rend(); ++it) stack.push_back(std::move(*it));
    }
  }
  return layers;
}

std::string create_root_node(const Graph& g) {
  std::string name = "_root" + std::to_string(util::next_unique());
  while (g.has_node(name)) name = "_root" + std::to_string(util::next_unique());
  return name;
}

namespace {

// What a layer graph keeps of a node label: everything but the records that chain dummies,
// self-edge dummies and clusters carry for later steps, which ordering never reads.
GraphNode layer_copy(const GraphNode& n) {
  GraphNode copy;
  copy.width = n.width;
  copy.height = n.height;
  copy.x = n.x;
  copy.y = n.y;
  copy.rank = n.rank;
  copy.order = n.order;
  copy.min_rank = n.min_rank;
  copy.max_rank = n.max_rank;
  copy.dummy = n.dummy;
  copy.label_position = n.label_position;
  copy.border_top = n.border_top;
  copy.border_bottom = n.border_bottom;
  copy.border_type = n.border_type;
  return copy;
}

// The layer graph of `rank` from its members: the nodes of that rank and the clusters that span
// it, in node order.
Graph layer_graph_of(const Graph& g, std::int32_t rank, bool out_edges, const std::vector<std::string>& members) {
  const std::string root = create_root_node(g);
  Graph lg(GraphOption{true, false, true});
  lg.graph().layer_root = root;
  for (const std::string& v : members) {
    const GraphNode& node = *g.node(v);
    lg.set_node(v, layer_copy(node));
    lg.set_parent(v, g.parent(v).value_or(root));
    auto add_neighbour = [&](const Edge& e, const GraphEdge& edge_label) {
      const std::string& u = e.v == v ? e.w : e.v;
      if (!lg.has_node(u)) lg.set_node(u, layer_copy(*g.node(u)));
      if (GraphEdge* existing = lg.edge_mut(u, v)) {
        existing->weight = existing->weight.value_or(0.0f) + edge_label.weight.value_or(0.0f);
        return;
      }
      GraphEdge label;
      label.weight = 0.0f + edge_label.weight.value_or(0.0f);
      lg.set_edge(u, v, std::move(label));
    };
    if (out_edges) {
      g.for_each_out_edge(v, add_neighbour);
    } else {
      g.for_each_in_edge(v, add_neighbour);
    }
    if (node.min_rank) {
      GraphNode layer_label;
      if (node.border_left) {
        if (const std::string* left = node.border_left->find(rank)) layer_label.layer_border_left = *left;
      }
      if (node.border_right) {
        if (const std::string* right = node.border_right->find(rank)) layer_label.layer_border_right = *right;
      }
      lg.set_node(v, std::move(layer_label));
    }
  }
  return lg;
}

}  // namespace

Graph build_layer_graph(const Graph& g, std::int32_t rank, bool out_edges) {
  std::vector<std::string> members;
  g.for_each_node([&](const std::string& v, const GraphNode& n) {
    if (in_rank(n, rank)) members.push_back(v);
  });
  return layer_graph_of(g, rank, out_edges, members);
}

float two_layer_cross_count(const Graph& g, const std::vector<std::string>& north,
                            const std::vector<std::string>& south) {
  std::unordered_map<std::string_view, std::size_t, ::orvex::layout::detail::TextHash> south_pos;
  for (std::size_t i = 0; i < south.size(); ++i) south_pos.emplace(south[i], i);

  std::vector<std::pair<std::size_t, float>> entries;
  for (const std::string& v : north) {
    std::vector<std::pair<std::size_t, float>> own;
    g.for_each_out_edge(v, [&](const Edge& e, const GraphEdge& label) {
      auto it = south_pos.find(e.w);
      if (it != south_pos.end()) own.emplace_back(it->second, label.weight.value_or(0.0f));
    });
    std::stable_sort(own.begin(), own.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    entries.insert(entries.end(), own.begin(), own.end());
  }

  std::vector<float> tree;
  return accumulated_crossings(entries, south.size(), tree);
}

float cross_count(const Graph& g, const std::vector<std::vector<std::string>>& layering) {
  float count = 0.0f;
  for (std::size_t k = 1; k < layering.size(); ++k) count += two_layer_cross_count(g, layering[k - 1], layering[k]);
  return count;
}

void add_subgraph_constraints(const Graph& lg, Graph& cg, const std::vector<std::string>& vs) {
  OrderedMap<std::string, std::string> last;
  std::optional<std::string> last_top;
  for (const std::string& v : vs) {
    std::optional<std::string> child = lg.parent(v);
    while (child) {
      const std::optional<std::string> parent = lg.parent(*child);
      std::optional<std::string> previous;
      if (parent) {
        if (const std::string* found = last.find(*parent)) previous = *found;
        last.set(*parent, *child);
      } else {
        previous = last_top;
        last_top = *child;
      }
      if (previous && *previous != *child) {
        cg.set_edge(*previous, *child);
        break;
      }
      child = parent;
    }
  }
}

namespace {

using Id = std::uint32_t;
constexpr Id kNone = CompactLayer::kNone;

// The main graph in numbered form for the sweeps: its nodes in node order (then names that only
// border records give), each node's neighbours through in- and out-edges, and the orders as the
// sweeps change them. The sweeps read and write only this; the graph gets the orders at the end.
struct Numbered {
  std::vector<const std::string*> names;
  std::vector<const GraphNode*> labels;  // null for a name that is no node
  std::unordered_map<std::string_view, Id, ::orvex::layout::detail::TextHash> id_of;
  std::size_t real = 0;  // ids below are nodes
  std::vector<Id> parent;
  std::vector<std::size_t> order;
  std::vector<char> written;
  // Neighbours: the other end and the weight of every in-edge (out-edge), in edge order.
  std::vector<std::uint32_t> in_begin, out_begin;
  std::vector<std::pair<Id, float>> in_nb, out_nb;
  Id root = kNone;  // the layer graphs' root, a name of no node

  explicit Numbered(const Graph& g) {
    const std::size_t n = g.node_count();
    real = n;
    names.reserve(n);
    labels.reserve(n);
    id_of.reserve(n);
    g.for_each_node([&](const std::string& v, const GraphNode& label) {
      id_of.emplace(v, static_cast<Id>(names.size()));
      names.push_back(&v);
      labels.push_back(&label);
    });
    parent.assign(n, kNone);
    order.assign(n, 0);
    for (Id v = 0; v < n; ++v) {
      order[v] = labels[v]->order.value_or(0);
      if (const std::optional<std::string> p = g.parent(*names[v])) parent[v] = id(*p);
    }
    auto gather = [&](bool out, std::vector<std::uint32_t>& begin, std::vector<std::pair<Id, float>>& nb) {
      begin.reserve(n + 1);
      begin.push_back(0);
      for (Id v = 0; v < n; ++v) {
        auto add = [&](const Edge& e, const GraphEdge& label) {
          nb.emplace_back(id(e.v == *names[v] ? e.w : e.v), label.weight.value_or(0.0f));
        };
        if (out) {
          g.for_each_out_edge(*names[v], add);
        } else {
          g.for_each_in_edge(*names[v], add);
        }
        begin.push_back(static_cast<std::uint32_t>(nb.size()));
      }
    };
    gather(false, in_begin, in_nb);
    gather(true, out_begin, out_nb);
    root = add_name(create_root_node(g));
  }

  std::size_t node_count() const { return real; }

  Id id(const std::string& name) {
    auto it = id_of.find(name);
    return it != id_of.end() ? it->second : add_name(name);
  }

 private:
  Id add_name(const std::string& name) {
    // A name of no node (the layer root; a border record naming no node) is stored on its own
    // so that the view the index holds stays valid.
    owned.push_back(std::make_unique<std::string>(name));
    const Id v = static_cast<Id>(names.size());
    names.push_back(owned.back().get());
    labels.push_back(nullptr);
    parent.push_back(kNone);
    order.push_back(0);
    id_of.emplace(*owned.back(), v);
    return v;
  }
  std::vector<std::unique_ptr<std::string>> owned;
};

// The numbered layer graph of one rank, as the layer graph of `build_layer_graph` holds it.
// `local` maps main ids to layer ids (kNone elsewhere) and is cleared again by `release`. One
// build is reused for every rank of the sweeps, with the scratch it needs, to keep its buffers.
struct LayerBuild {
  CompactLayer layer;
  std::vector<Id> global;  // layer id → main id
  std::vector<Id> parent;  // layer id → layer id of its parent, kNone at the top
  Id root = kNone;
  // Scratch of build_layer.
  std::vector<char> state;
  std::vector<std::pair<Id, Id>> child_of;
  std::vector<std::uint32_t> slot;
  std::vector<std::pair<Id, Id>> borders;
  std::vector<std::uint32_t> fill;
};

void build_layer(LayerBuild& b, Numbered& g, std::int32_t rank, bool out_edges, const std::vector<Id>& members,
                 std::vector<Id>& local) {
  CompactLayer& layer = b.layer;
  b.global.clear();
  b.parent.clear();
  layer.in_begin.clear();
  layer.in_tail.clear();
  layer.in_weight.clear();
  layer.order.clear();
  // 0: not yet in the layer graph; 1: holds a copy of the main label; 2: a bare label (a cluster,
  // or a parent named before it was met otherwise), whose order reads as 0.
  std::vector<char>& state = b.state;
  state.clear();
  auto ensure = [&](Id v) {
    if (v >= local.size()) local.resize(v + 1, kNone);
    if (local[v] == kNone) {
      local[v] = static_cast<Id>(b.global.size());
      b.global.push_back(v);
      b.parent.push_back(kNone);
      state.push_back(0);
    }
    return local[v];
  };
  for (const Id m : members) ensure(m);
  b.root = ensure(g.root);
  state[b.root] = 2;

  std::vector<std::pair<Id, Id>>& child_of = b.child_of;  // (parent, child) in the order the children are set
  child_of.clear();
  // Layer id → index + 1 of its edge into the current member; all 0 between members.
  std::vector<std::uint32_t>& slot = b.slot;
  std::vector<std::pair<Id, Id>>& borders = b.borders;
  borders.assign(members.size(), {kNone, kNone});
  layer.in_begin.reserve(members.size() + 1);
  layer.in_begin.push_back(0);
  for (std::size_t i = 0; i < members.size(); ++i) {
    const Id m = members[i];
    const GraphNode& node = *g.labels[m];
    state[i] = node.min_rank ? 2 : 1;
    const Id p = g.parent[m] == kNone ? b.root : ensure(g.parent[m]);
    if (state[p] == 0) state[p] = 2;
    b.parent[i] = p;
    child_of.emplace_back(p, static_cast<Id>(i));

    const std::uint32_t first = static_cast<std::uint32_t>(layer.in_tail.size());
    const auto& begin = out_edges ? g.out_begin : g.in_begin;
    const auto& nb = out_edges ? g.out_nb : g.in_nb;
    for (std::uint32_t k = begin[m]; k < begin[m + 1]; ++k) {
      const Id u = ensure(nb[k].first);
      if (state[u] == 0) state[u] = 1;
      if (slot.size() < b.global.size()) slot.resize(b.global.size(), 0);
      if (slot[u] != 0) {
        layer.in_weight[slot[u] - 1] = layer.in_weight[slot[u] - 1] + nb[k].second;
        continue;
      }
      layer.in_tail.push_back(u);
      layer.in_weight.push_back(0.0f + nb[k].second);
      slot[u] = static_cast<std::uint32_t>(layer.in_tail.size());
    }
    for (std::size_t k = first; k < layer.in_tail.size(); ++k) slot[layer.in_tail[k]] = 0;
    layer.in_begin.push_back(static_cast<std::uint32_t>(layer.in_tail.size()));

    if (node.min_rank) {
      const std::string* left = node.border_left ? node.border_left->find(rank) : nullptr;
      const std::string* right = node.border_right ? node.border_right->find(rank) : nullptr;
      if (left && right) borders[i] = {ensure(g.id(*left)), ensure(g.id(*right))};
    }
  }

  const std::size_t n = b.global.size();
  layer.in_begin.resize(n + 1, layer.in_begin.back());
  layer.order.resize(n);
  for (Id v = 0; v < n; ++v) {
    layer.order[v] = state[v] == 1 ? static_cast<float>(g.order[b.global[v]]) : 0.0f;
  }
  layer.border_left.assign(n, kNone);
  layer.border_right.assign(n, kNone);
  for (std::size_t i = 0; i < members.size(); ++i) std::tie(layer.border_left[i], layer.border_right[i]) = borders[i];
  // Children grouped by parent, each group in the order they were set.
  layer.child_begin.assign(n + 1, 0);
  for (const auto& [p, c] : child_of) layer.child_begin[p + 1] += 1;
  for (std::size_t v = 0; v < n; ++v) layer.child_begin[v + 1] += layer.child_begin[v];
  layer.children.resize(child_of.size());
  std::vector<std::uint32_t>& fill = b.fill;
  fill.assign(layer.child_begin.begin(), layer.child_begin.end() - 1);
  for (const auto& [p, c] : child_of) layer.children[fill[p]++] = c;
}

void release(const LayerBuild& b, std::vector<Id>& local) {
  for (const Id v : b.global) local[v] = kNone;
}

// Records, as `add_subgraph_constraints` does, that sibling clusters met in this order keep it.
struct Constraints {
  std::vector<std::pair<Id, Id>> edges;  // main ids, in the order first recorded
  std::unordered_map<std::uint64_t, char> seen;

  void add(Id a, Id b) {
    if (seen.emplace((std::uint64_t{a} << 32) | b, 0).second) edges.emplace_back(a, b);
  }

  void gather(const LayerBuild& b, const std::vector<Id>& vs) {
    std::unordered_map<Id, Id> last;
    Id last_top = kNone;
    for (const Id v : vs) {
      Id child = b.parent[v];
      while (child != kNone) {
        const Id parent = b.parent[child];
        Id previous = kNone;
        if (parent != kNone) {
          auto [it, inserted] = last.try_emplace(parent, child);
          if (!inserted) {
            previous = it->second;
            it->second = child;
          }
        } else {
          previous = last_top;
          last_top = child;
        }
        if (previous != kNone && previous != child) {
          add(b.global[previous], b.global[child]);
          break;
        }
        child = parent;
      }
    }
  }
};

std::vector<std::vector<Id>> layer_matrix(const Numbered& g, std::int32_t max) {
  std::vector<std::vector<std::pair<std::size_t, Id>>> layers(max >= 0 ? static_cast<std::size_t>(max) + 1 : 0);
  for (Id v = 0; v < g.node_count(); ++v) {
    const std::optional<std::int32_t>& rank = g.labels[v]->rank;
    if (!rank || *rank < 0 || *rank > max) continue;
    layers[static_cast<std::size_t>(*rank)].emplace_back(g.order[v], v);
  }
  std::vector<std::vector<Id>> out(layers.size());
  for (std::size_t r = 0; r < layers.size(); ++r) {
    auto& layer = layers[r];
    std::sort(layer.begin(), layer.end());  // by order, then node order (ids rise with it)
    // Two nodes with one order: the later in node order holds the place.
    for (std::size_t k = 0; k < layer.size(); ++k) {
      if (k + 1 < layer.size() && layer[k + 1].first == layer[k].first) continue;
      out[r].push_back(layer[k].second);
    }
  }
  return out;
}

float cross_count(const Numbered& g, const std::vector<std::vector<Id>>& layering, std::vector<std::size_t>& pos) {
  float count = 0.0f;
  constexpr std::size_t kAbsent = ~std::size_t{0};
  std::vector<std::pair<std::size_t, float>> entries;
  std::vector<std::pair<std::size_t, float>> own;
  std::vector<float> tree;
  for (std::size_t k = 1; k < layering.size(); ++k) {
    const std::vector<Id>& north = layering[k - 1];
    const std::vector<Id>& south = layering[k];
    for (std::size_t i = 0; i < south.size(); ++i) {
      if (pos[south[i]] == kAbsent) pos[south[i]] = i;
    }
    entries.clear();
    for (const Id v : north) {
      own.clear();
      for (std::uint32_t e = g.out_begin[v]; e < g.out_begin[v + 1]; ++e) {
        const std::size_t p = pos[g.out_nb[e].first];
        if (p != kAbsent) own.emplace_back(p, g.out_nb[e].second);
      }
      // A node has few edges: a stable insertion sort by position, without a sort buffer.
      for (std::size_t a = 1; a < own.size(); ++a) {
        for (std::size_t b = a; b > 0 && own[b].first < own[b - 1].first; --b) std::swap(own[b], own[b - 1]);
      }
      entries.insert(entries.end(), own.begin(), own.end());
    }
    for (const Id v : south) pos[v] = kAbsent;

    count += accumulated_crossings(entries, south.size(), tree);
  }
  return count;
}

// init_order on the numbered graph: the same layering, without text keys.
std::vector<std::vector<Id>> init_order(const Graph& g, Numbered& num) {
  const std::size_t n = num.node_count();
  std::vector<char> has_children(n, 0);
  for (Id v = 0; v < n; ++v) {
    if (num.parent[v] < n) has_children[num.parent[v]] = 1;
  }
  std::vector<std::pair<Id, std::int32_t>> leaves;
  std::int32_t max = 0;
  bool any = false;
  for (Id v = 0; v < n; ++v) {
    if (has_children[v]) continue;
    const std::int32_t r = num.labels[v]->rank.value_or(0);
    leaves.emplace_back(v, r);
    if (!any || r > max) max = r;
    any = true;
  }
  std::vector<std::vector<Id>> layers(max >= 0 ? static_cast<std::size_t>(max) + 1 : 0);
  std::stable_sort(leaves.begin(), leaves.end(), [](const auto& a, const auto& b) { return a.second < b.second; });

  std::vector<char> visited(n, 0);
  std::vector<Id> stack;
  std::vector<Id> next;
  for (const auto& [start, start_rank] : leaves) {
    stack.assign(1, start);
    while (!stack.empty()) {
      const Id v = stack.back();
      stack.pop_back();
      if (visited[v]) continue;
      visited[v] = 1;
      const std::int32_t r = num.labels[v]->rank.value_or(0);
      if (r >= 0 && static_cast<std::size_t>(r) < layers.size()) layers[static_cast<std::size_t>(r)].push_back(v);
      next.clear();
      g.for_each_successor(*num.names[v], [&](const std::string& w) { next.push_back(num.id(w)); });
      stack.insert(stack.end(), next.rbegin(), next.rend());
    }
  }
  return layers;
}

}  // namespace

void order(Graph& g) {
  const std::int32_t max = util::max_rank(g);
  std::vector<std::int32_t> down_ranks;
  std::vector<std::int32_t> up_ranks;
  for (std::int32_t r = 1; r <= max; ++r) down_ranks.push_back(r);
  for (std::int32_t r = max - 1; r >= 0; --r) up_ranks.push_back(r);

  Numbered num(g);
  const std::vector<std::vector<Id>> initial = init_order(g, num);
  for (const std::vector<Id>& layer : initial) {
    for (std::size_t k = 0; k < layer.size(); ++k) num.order[layer[k]] = k;
  }
  std::vector<std::size_t> pos(num.node_count(), ~std::size_t{0});
  std::vector<std::vector<Id>> layering = initial;
  std::vector<std::vector<Id>> best = layering;
  float best_count = cross_count(num, layering, pos);

  // The initial order knows nothing of clusters, and after the first sweep one end rank still
  // keeps it. With clusters, only layerings in which every rank has been sorted compete, so that
  // each cluster's members stay between its border nodes.
  const bool clustered = has_clusters(g);
  const std::size_t first_eligible = clustered ? 1 : 0;
  if (clustered) best_count = std::numeric_limits<float>::infinity();

  // The members of every rank (its nodes and the clusters that span it), each in node order.
  std::vector<std::vector<Id>> members(max >= 0 ? static_cast<std::size_t>(max) + 1 : 0);
  for (Id v = 0; v < num.node_count(); ++v) {
    const GraphNode& n = *num.labels[v];
    auto add = [&](std::int32_t r) {
      if (r >= 0 && r <= max) members[static_cast<std::size_t>(r)].push_back(v);
    };
    const bool spans = n.min_rank && n.max_rank;
    if (spans) {
      for (std::int32_t r = std::max(*n.min_rank, 0); r <= std::min(*n.max_rank, max); ++r) add(r);
    }
    if (n.rank && !(spans && *n.min_rank <= *n.rank && *n.rank <= *n.max_rank)) add(*n.rank);
  }

  num.written.assign(num.node_count(), 0);
  std::vector<Id> local(num.node_count(), kNone);
  std::vector<std::pair<Id, Id>> between;
  LayerBuild b;
  SortBuffers sort_buffers;
  std::size_t stall = 0;
  for (std::size_t i = 0;; ++i) {
    const bool bias = i % 4 >= 2;
    Constraints cg;
    const bool downward = i % 2 == 1;
    for (const std::int32_t r : downward ? down_ranks : up_ranks) {
      build_layer(b, num, r, !downward, members[static_cast<std::size_t>(r)], local);
      between.clear();
      for (const auto& [a, c] : cg.edges) {
        if (a < local.size() && c < local.size() && local[a] != kNone && local[c] != kNone) {
          between.emplace_back(local[a], local[c]);
        }
      }
      release(b, local);
      const BasicSubgraphResult<Id> result = sort_layer(b.layer, b.root, between, bias, sort_buffers);
      for (std::size_t k = 0; k < result.nodes.size(); ++k) {
        const Id v = b.global[result.nodes[k]];
        if (v >= num.node_count()) continue;
        num.order[v] = k;
        num.written[v] = 1;
      }
      cg.gather(b, result.nodes);
    }
    layering = layer_matrix(num, max);
    const float count = cross_count(num, layering, pos);
    if (i >= first_eligible && static_cast<double>(count) < static_cast<double>(best_count)) {
      best = layering;
      best_count = count;
      stall = 0;
    }
    if (stall >= 3) break;
    stall += 1;
  }
  for (const std::vector<Id>& layer : initial) {
    for (std::size_t k = 0; k < layer.size(); ++k) g.node_mut(*num.names[layer[k]])->order = k;
  }
  for (Id v = 0; v < num.node_count(); ++v) {
    if (num.written[v]) g.node_mut(*num.names[v])->order = num.order[v];
  }
  for (const std::vector<Id>& layer : best) {
    for (std::size_t k = 0; k < layer.size(); ++k) g.node_mut(*num.names[layer[k]])->order = k;
  }
}

}  // namespace orvex::layout::order
