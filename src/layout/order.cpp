#include "layout/order.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "layout/sort_subgraph.h"
#include "layout/util.h"

namespace orvex::layout::order {
namespace {

void assign_order(Graph& g, const std::vector<std::vector<std::string>>& layering) {
  for (const auto& layer : layering) {
    for (std::size_t i = 0; i < layer.size(); ++i) {
      if (GraphNode* n = g.node_mut(layer[i])) n->order = i;
    }
  }
}

bool has_clusters(const Graph& g) {
  bool found = false;
  g.for_each_node([&](const std::string&, const GraphNode& n) { found = found || n.min_rank.has_value(); });
  return found;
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

// The members of every rank from 0 to `max`, each list in node order. Ranks and rank ranges do
// not change while ordering, so this is computed once.
std::vector<std::vector<std::string>> members_by_rank(const Graph& g, std::int32_t max) {
  std::vector<std::vector<std::string>> members(max >= 0 ? static_cast<std::size_t>(max) + 1 : 0);
  auto add = [&](std::int32_t r, const std::string& v) {
    if (r >= 0 && r <= max) members[static_cast<std::size_t>(r)].push_back(v);
  };
  g.for_each_node([&](const std::string& v, const GraphNode& n) {
    const bool spans = n.min_rank && n.max_rank;
    if (spans) {
      for (std::int32_t r = std::max(*n.min_rank, 0); r <= std::min(*n.max_rank, max); ++r) add(r, v);
    }
    if (n.rank && !(spans && *n.min_rank <= *n.rank && *n.rank <= *n.max_rank)) add(*n.rank, v);
  });
  return members;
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
  std::unordered_map<std::string_view, std::size_t> south_pos;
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

  std::size_t first = 1;
  while (first < south.size()) first <<= 1;
  std::vector<float> tree(2 * first - 1, 0.0f);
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

void order(Graph& g) {
  const std::int32_t max = util::max_rank(g);
  std::vector<std::int32_t> down_ranks;
  std::vector<std::int32_t> up_ranks;
  for (std::int32_t r = 1; r <= max; ++r) down_ranks.push_back(r);
  for (std::int32_t r = max - 1; r >= 0; --r) up_ranks.push_back(r);

  std::vector<std::vector<std::string>> layering = init_order(g);
  assign_order(g, layering);
  std::vector<std::vector<std::string>> best = layering;
  float best_count = cross_count(g, layering);

  // The initial order knows nothing of clusters, and after the first sweep one end rank still
  // keeps it. With clusters, only layerings in which every rank has been sorted compete, so that
  // each cluster's members stay between its border nodes.
  const bool clustered = has_clusters(g);
  const std::size_t first_eligible = clustered ? 1 : 0;
  if (clustered) best_count = std::numeric_limits<float>::infinity();

  const std::vector<std::vector<std::string>> members = members_by_rank(g, max);
  std::size_t stall = 0;
  for (std::size_t i = 0;; ++i) {
    const bool bias = i % 4 >= 2;
    Graph cg;
    const bool downward = i % 2 == 1;
    for (const std::int32_t r : downward ? down_ranks : up_ranks) {
      const Graph lg = layer_graph_of(g, r, !downward, members[static_cast<std::size_t>(r)]);
      const SubgraphResult result = sort_subgraph(lg, *lg.graph().layer_root, cg, bias);
      for (std::size_t k = 0; k < result.nodes.size(); ++k) {
        if (GraphNode* n = g.node_mut(result.nodes[k])) n->order = k;
      }
      add_subgraph_constraints(lg, cg, result.nodes);
    }
    layering = util::build_layer_matrix(g);
    const float count = cross_count(g, layering);
    if (i >= first_eligible && static_cast<double>(count) < static_cast<double>(best_count)) {
      best = layering;
      best_count = count;
      stall = 0;
    }
    if (stall >= 3) break;
    stall += 1;
  }
  assign_order(g, best);
}

}  // namespace orvex::layout::order
