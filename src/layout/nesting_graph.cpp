#include "layout/nesting_graph.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "layout/util.h"

namespace orvex::layout::nesting_graph {
namespace {

struct Frame {
  std::string v;
  std::vector<std::string> children;
  std::size_t next = 0;
};

// Depth of every node (top level 1), children recorded before their parents.
OrderedMap<std::string, std::uint32_t> tree_depths(const Graph& g) {
  OrderedMap<std::string, std::uint32_t> depths;
  for (const std::string& top : g.top_level()) {
    std::vector<Frame> stack;
    stack.push_back(Frame{top, g.children(top)});
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.next < f.children.size()) {
        std::string child = f.children[f.next++];
        std::vector<std::string> grandchildren = g.children(child);
        stack.push_back(Frame{std::move(child), std::move(grandchildren)});
        continue;
      }
      depths.set(f.v, static_cast<std::uint32_t>(stack.size()));
      stack.pop_back();
    }
  }
  return depths;
}

GraphEdge nesting_label(float weight, float min_length, bool nesting_edge) {
  GraphEdge label;
  label.weight = weight;
  label.min_length = min_length;
  if (nesting_edge) label.nesting_edge = true;
  return label;
}

struct Context {
  Graph& g;
  const std::string& root;
  std::int64_t tree_height;
  const OrderedMap<std::string, std::uint32_t>& depths;
  float node_sep;
  float total_weight;

  std::int64_t depth(const std::string& v) const {
    const std::uint32_t* d = depths.find(v);
    return d ? *d : 0;
  }

  // Entering v: a leaf is tied to the nesting root; a cluster gets its two border nodes.
  // Returns true when v has children to walk.
  bool enter(const std::string& v, const std::vector<std::string>& children) {
    if (children.empty()) {
      if (v != root) g.set_edge(root, v, nesting_label(0.0f, node_sep, false));
      return false;
    }
    const std::string top = util::add_border_node(g, "_bt");
    const std::string bottom = util::add_border_node(g, "_bb");
    g.set_parent(top, v);
    g.set_parent(bottom, v);
    GraphNode& label = *g.node_mut(v);
    label.border_top = top;
    label.border_bottom = bottom;
    return true;
  }

  // After the walk of child c of cluster v: hold c between v's border nodes.
  void tie_child(const std::string& v, const std::string& c) {
    const GraphNode* child = g.node(c);
    if (!child) return;
    const std::string child_top = child->border_top.value_or(c);
    const std::string child_bottom = child->border_bottom.value_or(c);
    const float weight = child->border_top ? total_weight : 2.0f * total_weight;
    const float min_length =
        child_top != child_bottom ? 1.0f : static_cast<float>(tree_height - depth(v) + 1);
    const GraphNode& cluster = *g.node(v);
    const std::string top = *cluster.border_top;
    const std::string bottom = *cluster.border_bottom;
    g.set_edge(top, child_top, nesting_label(weight, min_length, true));
    g.set_edge(child_bottom, bottom, nesting_label(weight, min_length, true));
  }

  // After all children of cluster v: a child that stands first (last) among them is ranked before
  // (after) every other child.
  void place_ends(const std::string& v) {
    const std::vector<std::string> children = g.children(v);
    for (const std::string& c : children) {
      const GraphNode* child = g.node(c);
      if (!child || child->cluster_place == ClusterPlace::Anywhere) continue;
      const bool first = child->cluster_place == ClusterPlace::First;
      for (const std::string& d : children) {
        const GraphNode* other = g.node(d);
        if (d == c || !other || other->dummy == "border" || other->cluster_place == child->cluster_place) continue;
        // Named, so that no edge of the caller's between the two is replaced.
        const std::string name = "_place" + std::to_string(util::next_unique());
        if (first) {
          g.set_edge(c, other->border_top.value_or(d), nesting_label(0.0f, 1.0f, true), name);
        } else {
          g.set_edge(other->border_bottom.value_or(d), c, nesting_label(0.0f, 1.0f, true), name);
        }
      }
    }
  }

  // After all children of cluster v: a top-level cluster hangs from the nesting root.
  void leave(const std::string& v) {
    if (g.parent(v)) return;
    const std::string top = *g.node(v)->border_top;
    g.set_edge(root, top, nesting_label(0.0f, static_cast<float>(tree_height + depth(v)), true));
  }

  void walk(const std::string& start) {
    std::vector<Frame> stack;
    std::vector<std::string> children = g.children(start);
    if (!enter(start, children)) return;
    stack.push_back(Frame{start, std::move(children)});
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.next < f.children.size()) {
        std::string c = f.children[f.next++];
        std::vector<std::string> grandchildren = g.children(c);
        if (enter(c, grandchildren)) {
          stack.push_back(Frame{std::move(c), std::move(grandchildren)});
        } else {
          tie_child(f.v, c);
        }
        continue;
      }
      const std::string v = f.v;
      place_ends(v);
      leave(v);
      stack.pop_back();
      if (!stack.empty()) tie_child(stack.back().v, v);
    }
  }
};

// Whether `to` can be reached from `from` along the graph's edges.
bool reaches(const Graph& g, const std::string& from, const std::string& to) {
  std::unordered_set<std::string> seen{from};
  std::vector<std::string> stack{from};
  while (!stack.empty()) {
    const std::string v = std::move(stack.back());
    stack.pop_back();
    if (v == to) return true;
    for (std::string& next : g.successors(v).value_or(std::vector<std::string>{})) {
      if (seen.insert(next).second) stack.push_back(std::move(next));
    }
  }
  return false;
}

// An edge drawn from or to a subgraph's frame has its far end a rank step beyond the subgraph's
// border (util::cluster_end_span), so that its label finds a rank outside the subgraph. A bound
// that would close a cycle with the edges and the nesting is left out: the ranking must stay
// possible.
void bound_cluster_ends(Graph& g, float node_sep) {
  std::size_t count = 0;
  for (const Edge& e : g.edges()) {
    const GraphEdge* label = g.edge_with_obj(e);
    if (!label || !label->cluster_ends) continue;
    const auto span = util::cluster_end_span(g, e, *label);
    if (!span || reaches(g, span->second, span->first)) continue;
    g.set_edge(span->first, span->second, nesting_label(0.0f, node_sep, true),
               "_cluster_end" + std::to_string(count++));
  }
}

}  // namespace

void run(Graph& g) {
  const std::string root = util::add_dummy_node(g, "root", GraphNode{}, "_root");
  const OrderedMap<std::string, std::uint32_t> depths = tree_depths(g);
  std::uint32_t max_depth = 0;
  for (const auto& [v, d] : depths) max_depth = std::max(max_depth, d);
  const std::int64_t tree_height = max_depth > 0 ? std::int64_t{max_depth} - 1 : 0;
  const float node_sep = static_cast<float>(2 * tree_height + 1);
  g.graph().nesting_root = root;

  float total_weight = 0.0f;
  g.for_each_edge_mut([&](const Edge&, GraphEdge& label) {
    label.min_length = label.min_length.value_or(1.0f) * node_sep;
  });
  g.for_each_edge([&](const Edge&, const GraphEdge& label) {
    if (label.weight) total_weight += *label.weight;
  });
  total_weight += 1.0f;

  Context context{g, root, tree_height, depths, node_sep, total_weight};
  for (const std::string& top : g.top_level()) context.walk(top);
  bound_cluster_ends(g, node_sep);
  g.graph().node_rank_factor = node_sep;
}

void cleanup(Graph& g) {
  if (const std::optional<std::string> root = g.graph().nesting_root) {
    g.remove_node(*root);
    g.graph().nesting_root.reset();
  }
  for (const Edge& e : g.edges()) {
    const GraphEdge* label = g.edge_with_obj(e);
    if (label && label->nesting_edge == true) g.remove_edge(e);
  }
}

}  // namespace orvex::layout::nesting_graph
