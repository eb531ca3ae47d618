/*
 * Fits the nodes added for layout into the cluster tree. For dummy chains the tree is numbered
 * once in post-order, a path of clusters is found for an edge from those numbers, and the chain is
 * walked node by node while an index moves along that path by rank. Border nodes are added in a
 * separate walk, children before parents. Both parts read the clusters' min_rank and max_rank,
 * which have to be set beforehand.
 */
#include "layout/border_segments.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "layout/util.h"

namespace orvex::layout {
namespace {

// low is the counter on entering a node, lim the node's own number on leaving it. A cluster c with
// leaves a and b gives a {0,0}, b {1,1} and c {0,2}, so containment is a comparison of two ranges.
struct LowLim {
  std::int32_t low = 0;
  std::int32_t lim = 0;
};

// Post-order numbers of the node tree: a cluster's low..lim range holds those of its members.
OrderedMap<std::string, LowLim> postorder(const Graph& g) {
  struct Frame {
    std::string v;
    std::vector<std::string> children;
    std::size_t next = 0;
    std::int32_t low = 0;
  };
  OrderedMap<std::string, LowLim> numbers;
  std::int32_t counter = 0;
  for (const std::string& top : g.top_level()) {
    std::vector<Frame> stack;
    stack.push_back(Frame{top, g.children(top), 0, counter});
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.next < f.children.size()) {
        // The index moves on and the child is copied before the push, because push_back may
        // reallocate the stack and leave f dangling.
        std::string child = f.children[f.next++];
        std::vector<std::string> grandchildren = g.children(child);
        stack.push_back(Frame{std::move(child), std::move(grandchildren), 0, counter});
        continue;
      }
      numbers.set(f.v, LowLim{f.low, counter});
      counter += 1;
      stack.pop_back();
    }
  }
  return numbers;
}

std::string parent_or_top(const Graph& g, const std::string& v) {
  return g.parent(v).value_or(graph_root());
}

struct ChainPath {
  std::vector<std::string> path;  // graph_root() stands for the top level
  std::string lca;
};

// The clusters from the parent of e.v up to the lowest common ancestor and down to the parent
// of e.w.
ChainPath find_path(const Graph& g, const OrderedMap<std::string, LowLim>& numbers, const Edge& e) {
  const LowLim* nv = numbers.find(e.v);
  const LowLim* nw = numbers.find(e.w);
  const std::int32_t low = std::min(nv ? nv->low : 0, nw ? nw->low : 0);
  const std::int32_t lim = std::max(nv ? nv->lim : 0, nw ? nw->lim : 0);

  ChainPath out;
  std::string current = e.v;
  // Climbs until a cluster's range covers both ends. With e.v in c1 and e.w in c2, both clusters
  // at the top level, the final path is c1, graph_root(), c2 and the ancestor is graph_root().
  while (true) {
    current = parent_or_top(g, current);
    out.path.push_back(current);
    if (current == graph_root()) break;
    const LowLim* n = numbers.find(current);
    if (!n || (n->low <= low && lim <= n->lim)) break;
  }
  out.lca = current;

  std::vector<std::string> down;
  current = e.w;
  while (true) {
    current = parent_or_top(g, current);
    if (current == out.lca) break;
    down.push_back(current);
    if (current == graph_root()) break;  // the common ancestor was not on this side
  }
  // Collected from e.w outwards, so it is appended backwards to run from the ancestor inwards.
  out.path.insert(out.path.end(), down.rbegin(), down.rend());
  return out;
}

std::int32_t max_rank_of(const Graph& g, const std::string& v) {
  const GraphNode* n = g.node(v);
  return n ? n->max_rank.value_or(0) : 0;
}

std::int32_t min_rank_of(const Graph& g, const std::string& v) {
  const GraphNode* n = g.node(v);
  return n ? n->min_rank.value_or(0) : 0;
}

void add_border_node(Graph& g, BorderSide side, const std::string& prefix, const std::string& cluster,
                     std::int32_t rank) {
  GraphNode label;
  label.rank = rank;
  label.border_type = side;
  const std::string name = util::add_dummy_node(g, "border", std::move(label), prefix);
  GraphNode& c = *g.node_mut(cluster);
  auto& borders = side == BorderSide::Left ? c.border_left : c.border_right;
  if (!borders) borders.emplace();
  // Ranks have to be added in ascending order: the link below is made only if the node one rank
  // above is already recorded, and the first rank gets none.
  borders->set(rank, name);
  const std::string* prev = borders->find(rank - 1);
  if (prev) {
    const std::string previous = *prev;
    g.set_edge(previous, name);
  }
  try {
    g.set_parent(name, cluster);
  } catch (const Error&) {
  }
}

}  // namespace

void parent_dummy_chains(Graph& g) {
  if (!g.graph().dummy_chains) return;
  const OrderedMap<std::string, LowLim> numbers = postorder(g);
  const std::vector<std::string>& chains = *g.graph().dummy_chains;
  for (const std::string& start : chains) {
    const GraphNode* first = g.node(start);
    if (!first || !first->edge_obj) continue;
    const Edge e = *first->edge_obj;
    const ChainPath cp = find_path(g, numbers, e);
    const std::vector<std::string>& path = cp.path;
    // The label of an edge drawn from or to a cluster's frame sits outside that cluster, where the
    // drawn edge runs: the chain has left the cluster it leaves by the label's rank, and enters
    // the one it enters only after it.
    const std::size_t lca_at = static_cast<std::size_t>(std::find(path.begin(), path.end(), cp.lca) - path.begin());
    std::optional<std::size_t> leave_by, enter_after;
    std::int32_t label_rank = 0;
    if (const GraphEdge* label = first->edge_label ? &*first->edge_label : nullptr;
        label && label->cluster_ends && label->label_rank) {
      label_rank = *label->label_rank;
      // The tail's cluster counts only before the ancestor and the head's only after it, so
      // *leave_by + 1 is at most lca_at and stays inside the path.
      for (std::size_t k = 0; k < path.size(); ++k) {
        if (k < lca_at && path[k] == label->cluster_ends->tail) leave_by = k;
        if (k > lca_at && path[k] == label->cluster_ends->head) enter_after = k;
      }
    }
    // i never moves back, as ranks grow along the chain. For the path c1, graph_root(), c2 with c1
    // ending at rank 4 and c2 starting at rank 7, dummies on ranks 3 and 4 go to c1, those on 5
    // and 6 to the top level and one on 7 to c2.
    std::size_t i = 0;
    bool ascending = true;
    std::string current = start;
    while (current != e.w) {
      const GraphNode* node = g.node(current);
      if (!node) break;
      const std::int32_t r = node->rank.value_or(0);
      if (ascending) {
        while (path[i] != cp.lca && max_rank_of(g, path[i]) < r) ++i;
        // The jump comes before the test for the ancestor, so that landing on it also ends the
        // climb.
        if (leave_by && r >= label_rank && i <= *leave_by) i = *leave_by + 1;
        if (path[i] == cp.lca) ascending = false;
      }
      // Not an else: a dummy that has just reached the ancestor may go down at once, as when c1
      // ends at rank 4 and c2 starts at 5.
      if (!ascending) {
        while (i + 1 < path.size() && min_rank_of(g, path[i + 1]) <= r &&
               !(enter_after && r <= label_rank && i + 1 >= *enter_after)) {
          ++i;
        }
      }
      try {
        if (path[i] == graph_root()) {
          g.set_parent(current);
        } else {
          g.set_parent(current, path[i]);
        }
      } catch (const Error&) {
      }
      const std::string* next = g.first_successor(current);
      if (!next) break;
      current = *next;
    }
  }
}

void add_border_segments(Graph& g) {
  struct Frame {
    std::string v;
    std::vector<std::string> children;
    std::size_t next = 0;
  };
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
      const std::string v = f.v;
      stack.pop_back();
      GraphNode& node = *g.node_mut(v);
      if (!node.min_rank) continue;
      const std::int32_t min_rank = *node.min_rank;
      const std::int32_t max_rank = node.max_rank.value_or(0);
      // Starts from empty maps, so that names from an earlier call are not linked to the new
      // nodes.
      node.border_left.emplace();
      node.border_right.emplace();
      for (std::int32_t r = min_rank; r <= max_rank; ++r) {
        add_border_node(g, BorderSide::Left, "_bl", v, r);
        add_border_node(g, BorderSide::Right, "_br", v, r);
      }
    }
  }
}

}  // namespace orvex::layout
