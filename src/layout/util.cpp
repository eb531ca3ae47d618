#include "layout/util.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace orvex::layout::util {

std::atomic<std::uint64_t>& unique_starter() {
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}

std::uint64_t next_unique() { return unique_starter().fetch_add(1) + 1; }

std::string add_dummy_node(Graph& g, const std::string& kind, GraphNode label, const std::string& prefix) {
  std::string name = prefix + std::to_string(next_unique());
  while (g.has_node(name)) name = prefix + std::to_string(next_unique());
  label.dummy = kind;
  g.set_node(name, std::move(label));
  return name;
}

std::string add_border_node(Graph& g, const std::string& prefix, std::optional<std::int32_t> rank,
                            std::optional<std::size_t> order) {
  GraphNode label;
  label.rank = rank;
  label.order = order;
  return add_dummy_node(g, "border", std::move(label), prefix);
}

void normalize_ranks(Graph& g) {
  std::int32_t min = 0;
  bool any = false;
  g.for_each_node([&](const std::string&, const GraphNode& n) {
    const std::int32_t r = n.rank.value_or(0);
    if (!any || r < min) min = r;
    any = true;
  });
  if (!any) return;
  g.for_each_node_mut([&](const std::string&, GraphNode& n) {
    if (n.rank) *n.rank -= min;
  });
}

void remove_empty_ranks(Graph& g) {
  if (g.node_count() == 0) return;
  std::int32_t low = std::numeric_limits<std::int32_t>::max();
  std::int32_t high = std::numeric_limits<std::int32_t>::min();
  g.for_each_node([&](const std::string&, const GraphNode& n) {
    low = std::min(low, n.rank.value_or(0));
    high = std::max(high, n.rank.value_or(0));
  });
  std::vector<std::vector<std::string>> layers(static_cast<std::size_t>(std::int64_t{high} - low + 1));
  g.for_each_node([&](const std::string& v, const GraphNode& n) {
    layers[static_cast<std::size_t>(std::int64_t{n.rank.value_or(0)} - low)].push_back(v);
  });
  const std::optional<float> factor = g.graph().node_rank_factor;
  if (!factor || !(*factor >= 1.0f)) return;
  // Truncated toward zero; a factor beyond the range of ranks behaves like an infinite one.
  const std::int64_t f = *factor >= 9.0e18f ? std::numeric_limits<std::int64_t>::max()
                                             : static_cast<std::int64_t>(std::trunc(*factor));
  std::int32_t delta = 0;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    if (layers[i].empty()) {
      if (static_cast<std::int64_t>(i) % f != 0) delta -= 1;
    } else if (delta != 0) {
      // A node without a rank (a cluster) keeps none: given one, it would stand in the layer
      // matrix where a real node belongs.
      for (const std::string& v : layers[i]) {
        GraphNode& n = *g.node_mut(v);
        if (n.rank) *n.rank += delta;
      }
    }
  }
}

std::int32_t max_rank(const Graph& g) {
  std::optional<std::int32_t> max;
  g.for_each_node([&](const std::string&, const GraphNode& n) {
    if (n.rank && (!max || *n.rank > *max)) max = n.rank;
  });
  return max.value_or(0);
}

std::vector<std::vector<std::string>> build_layer_matrix(const Graph& g) {
  const std::int32_t max = max_rank(g);
  if (max < 0) return {};
  std::vector<std::map<std::size_t, std::string>> layers(static_cast<std::size_t>(max) + 1);
  g.for_each_node([&](const std::string& v, const GraphNode& n) {
    if (!n.rank || *n.rank < 0) return;
    layers[static_cast<std::size_t>(*n.rank)][n.order.value_or(0)] = v;
  });
  std::vector<std::vector<std::string>> out(layers.size());
  for (std::size_t r = 0; r < layers.size(); ++r) {
    out[r].reserve(layers[r].size());
    for (auto& [order, v] : layers[r]) out[r].push_back(std::move(v));
  }
  return out;
}

Graph as_non_compound_graph(const Graph& g) {
  Graph copy(GraphOption{true, true, false});
  copy.graph() = g.graph();
  g.for_each_node([&](const std::string& v, const GraphNode& n) {
    if (!g.has_children(v)) copy.set_node(v, n);
  });
  g.for_each_edge([&](const Edge& e, const GraphEdge& label) { copy.set_edge(e.v, e.w, label, e.name); });
  return copy;
}

void transfer_node_edge_labels(const Graph& source, Graph& target) {
  source.for_each_node([&](const std::string& v, const GraphNode& n) {
    if (!source.has_children(v)) target.set_node(v, n);
  });
  source.for_each_edge([&](const Edge& e, const GraphEdge& label) { target.set_edge(e.v, e.w, label, e.name); });
}

Graph simplify(const Graph& g) {
  Graph out;
  out.graph() = g.graph();
  g.for_each_node([&](const std::string& v, const GraphNode& n) { out.set_node(v, n); });
  g.for_each_edge([&](const Edge& e, const GraphEdge& label) {
    GraphEdge merged;
    if (const GraphEdge* held = out.edge(e.v, e.w)) {
      merged = *held;
    } else {
      merged.weight = 0.0f;
      merged.min_length = 1.0f;
    }
    merged.weight = merged.weight.value_or(0.0f) + label.weight.value_or(0.0f);
    merged.min_length = std::max(merged.min_length.value_or(1.0f), label.min_length.value_or(1.0f));
    out.set_edge(e.v, e.w, std::move(merged));
  });
  return out;
}

}  // namespace orvex::layout::util
