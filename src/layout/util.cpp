/*
 * Rewrites ranks, adds generated nodes, bends edge routes and copies a layout graph into plainer
 * ones. State lives in the graph passed in, apart from one process-wide counter behind the
 * generated names. Two passes shrink the rank range through renumber_ranks: close_empty_ranks
 * drops ranks that hold nothing, merge_ranks folds neighbouring ranks together, and both leave the
 * number of closed ranks in rank_gaps. Closing replaces rank_gaps while merging adds to it, so
 * closing has to run first for both counts to survive. add_closed_rank_points reads closed_rank_ys
 * and needs the node coordinates already set.
 */
#include "layout/util.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace orvex::layout::util {

// The local static is initialised once even when first calls race, and the returned reference lets
// a caller set the count as well as read it.
std::atomic<std::uint64_t>& unique_starter() {
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}

// fetch_add returns the old value, so a counter at 0 yields 1. Calls made at the same time get
// different numbers.
std::uint64_t next_unique() { return unique_starter().fetch_add(1) + 1; }

std::string add_dummy_node(Graph& g, const std::string& kind, GraphNode label, const std::string& prefix) {
  // The counter knows nothing of names already in the graph, so numbers are drawn until one is
  // free: with prefix "_d", a count of 4 and a node "_d5" present, the result is "_d6".
  std::string name = prefix + std::to_string(next_unique());
  while (g.has_node(name)) name = prefix + std::to_string(next_unique());
  // Replaces any kind the caller left in the label; merge_ranks tells generated nodes from real
  // ones by this field.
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
    // A node without a rank counts as 0 here, so one such node keeps min at 0 or below; with ranks
    // -2 and 3 and an unranked cluster, min is -2 and the ranks become 0 and 5.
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
  // The subtraction is done in 64 bits because the distance between two 32-bit ranks can exceed 32
  // bits. Index 0 is the lowest rank, not rank 0.
  std::vector<std::vector<std::string>> layers(static_cast<std::size_t>(std::int64_t{high} - low + 1));
  g.for_each_node([&](const std::string& v, const GraphNode& n) {
    layers[static_cast<std::size_t>(std::int64_t{n.rank.value_or(0)} - low)].push_back(v);
  });
  const std::optional<float> factor = g.graph().node_rank_factor;
  // The negated comparison also turns away NaN, and it guarantees that f below is at least 1, so
  // the modulo never divides by zero.
  if (!factor || !(*factor >= 1.0f)) return;
  // Truncated toward zero; a factor beyond the range of ranks behaves like an infinite one.
  const std::int64_t f = *factor >= 9.0e18f ? std::numeric_limits<std::int64_t>::max()
                                             : static_cast<std::int64_t>(std::trunc(*factor));
  std::int32_t delta = 0;
  // delta gathers the layers dropped so far and moves every later ranked node up by that many.
  // With a factor of 2 and nodes on ranks 0, 1 and 4, layer 2 stays as a multiple of 2, layer 3 is
  // dropped, and rank 4 becomes 3.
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

namespace {

// Gives every rank in 0..new_rank.size()-1 (of nodes, their bounds and edge labels) its new
// number, and records the gaps closed before each new rank.
void renumber_ranks(Graph& g, const std::vector<std::int32_t>& new_rank, std::vector<std::int32_t> gaps) {
  const auto count = static_cast<std::int64_t>(new_rank.size());
  auto remap = [&](std::optional<std::int32_t>& r) {
    // Ranks outside the table, negative ones included, keep their value.
    if (r && *r >= 0 && *r < count) r = new_rank[static_cast<std::size_t>(*r)];
  };
  g.for_each_node_mut([&](const std::string&, GraphNode& n) {
    remap(n.rank);
    remap(n.min_rank);
    remap(n.max_rank);
  });
  g.for_each_edge_mut([&](const Edge&, GraphEdge& e) { remap(e.label_rank); });
  g.graph().rank_gaps = std::move(gaps);
}

}  // namespace

void close_empty_ranks(Graph& g) {
  std::int32_t max = -1;
  g.for_each_node([&](const std::string&, const GraphNode& n) {
    if (n.rank) max = std::max(max, *n.rank);
  });
  // Covers both a graph without ranked nodes and one with only negative ranks.
  if (max < 0) return;
  std::vector<char> used(static_cast<std::size_t>(max) + 1, 0);
  auto mark = [&](const std::optional<std::int32_t>& r) {
    // A rank that holds nothing but an edge label counts as used, so it keeps a row of its own.
    // Label ranks past the last node rank are ignored.
    if (r && *r >= 0 && *r <= max) used[static_cast<std::size_t>(*r)] = 1;
  };
  g.for_each_node([&](const std::string&, const GraphNode& n) { mark(n.rank); });
  g.for_each_edge([&](const Edge&, const GraphEdge& e) { mark(e.label_rank); });
  std::vector<std::int32_t> moved(used.size(), 0);  // the new rank of each used rank
  std::vector<std::int32_t> gaps;
  std::int32_t closed = 0;
  // gaps.size() doubles as the next new rank. Nodes on ranks 0, 3 and 4 move to 0, 1 and 2 with
  // gaps 0, 2, 0. The last rank is always used, so no count is left over at the end.
  for (std::size_t r = 0; r < used.size(); ++r) {
    if (!used[r]) {
      closed += 1;
      continue;
    }
    moved[r] = static_cast<std::int32_t>(gaps.size());
    gaps.push_back(closed);
    closed = 0;
  }
  renumber_ranks(g, moved, std::move(gaps));
}

// Gives the pair of nodes the edge visibly runs between: the bottom border of the tail's cluster
// and the top border of the head's. An end without a known border falls back to the edge's own
// node; with neither border there is no span.
std::optional<std::pair<std::string, std::string>> cluster_end_span(const Graph& g, const Edge& e,
                                                                    const GraphEdge& label) {
  if (!label.cluster_ends) return std::nullopt;
  auto border = [&](const std::optional<std::string>& cluster, bool bottom) -> std::optional<std::string> {
    if (!cluster) return std::nullopt;
    const GraphNode* n = g.node(*cluster);
    if (!n) return std::nullopt;
    return bottom ? n->border_bottom : n->border_top;
  };
  const std::optional<std::string> from = border(label.cluster_ends->tail, true);
  const std::optional<std::string> to = border(label.cluster_ends->head, false);
  if (!from && !to) return std::nullopt;
  return std::make_pair(from.value_or(e.v), to.value_or(e.w));
}

void merge_ranks(Graph& g) {
  const std::int32_t max = max_rank(g);
  if (max < 1) return;
  const auto count = static_cast<std::size_t>(max) + 1;
  // lower[r]: the greatest rank that must stay above rank r; node[r]: r holds a real node.
  std::vector<std::int32_t> lower(count, -1);
  std::vector<char> node(count, 0);
  auto rank_of = [&](const std::string& v) -> std::optional<std::int32_t> {
    const GraphNode* n = g.node(v);
    if (!n || !n->rank || *n->rank < 0 || *n->rank > max) return std::nullopt;
    return n->rank;
  };
  auto above = [&](std::optional<std::int32_t> a, std::optional<std::int32_t> b) {
    // Missing, equal or reversed ranks add no constraint, so callers can pass rank_of results
    // unchecked. Keeping just the greatest upper rank is enough, since the merge loop asks only
    // whether it falls inside the current group.
    if (a && b && *a < *b) lower[static_cast<std::size_t>(*b)] = std::max(lower[static_cast<std::size_t>(*b)], *a);
  };
  g.for_each_node([&](const std::string& v, const GraphNode& n) {
    if (n.rank && *n.rank >= 0 && *n.rank <= max && !n.dummy && !g.has_children(v)) {
      node[static_cast<std::size_t>(*n.rank)] = 1;
    }
  });
  g.for_each_edge([&](const Edge& e, const GraphEdge& label) {
    const std::optional<std::int32_t> v = rank_of(e.v), w = rank_of(e.w);
    if (!v || !w) return;
    // Ordering the two ends by rank makes an edge that points up the ranks constrain them like one
    // that points down.
    const std::optional<std::int32_t> top = std::min(*v, *w), bottom = std::max(*v, *w);
    if (label.label_rank && *label.label_rank >= 0 && *label.label_rank <= max) {
      above(top, label.label_rank);
      above(label.label_rank, bottom);
      // A label kept outside the subgraph its edge is drawn from or to stays off its border's
      // rank.
      if (const auto span = cluster_end_span(g, e, label)) {
        above(rank_of(span->first), label.label_rank);
        above(label.label_rank, rank_of(span->second));
      }
    }
    above(top, bottom);
  });
  // A subgraph's top border stands above everything in it, its bottom border below: a nested
  // subgraph's borders stand for what it holds.
  g.for_each_node([&](const std::string& v, const GraphNode& n) {
    if (!n.border_top || !n.border_bottom || !g.has_children(v)) return;
    const std::optional<std::int32_t> top = rank_of(*n.border_top), bottom = rank_of(*n.border_bottom);
    for (const std::string& child : g.children(v)) {
      const GraphNode* c = g.node(child);
      // Border nodes are the frame itself, and constraining them against their own borders would
      // add nothing useful.
      if (!c || c->dummy == "border") continue;
      if (c->border_top && c->border_bottom) {
        above(top, rank_of(*c->border_top));
        above(rank_of(*c->border_bottom), bottom);
      } else {
        above(top, rank_of(child));
        above(rank_of(child), bottom);
      }
    }
  });
  // An edge that leaves subgraphs for what lies outside them enters it below (or above) their
  // frames: the bottom border of the outermost subgraph it leaves stands above the node, or the
  // top border of the outermost subgraph, that it enters, so that the node is drawn beyond the
  // frame and not beside it.
  bool clustered = false;
  g.for_each_node([&](const std::string&, const GraphNode& n) { clustered = clustered || n.border_top; });
  if (clustered) {
    auto ancestors = [&](const std::string& v) {
      std::vector<std::string> out;
      // Lists the clusters around a node from innermost to outermost, so back() is the outermost.
      for (std::optional<std::string> p = g.parent(v); p; p = g.parent(out.back())) out.push_back(std::move(*p));
      return out;
    };
    g.for_each_edge([&](const Edge& e, const GraphEdge&) {
      const std::optional<std::int32_t> v = rank_of(e.v), w = rank_of(e.w);
      if (!v || !w || *v == *w) return;
      const std::string& upper = *v < *w ? e.v : e.w;
      const std::string& lower = *v < *w ? e.w : e.v;
      std::vector<std::string> left = ancestors(upper), entered = ancestors(lower);
      // Strips the clusters both ends share, from the outside in. With the upper node in B inside
      // A and the lower in C inside A, the lists {B, A} and {C, A} shrink to {B} and {C}, and
      // back() is then the outermost cluster the edge really leaves or enters.
      while (!left.empty() && !entered.empty() && left.back() == entered.back()) {
        left.pop_back();
        entered.pop_back();
      }
      if (left.empty() && entered.empty()) return;
      std::optional<std::int32_t> from = rank_of(upper), to = rank_of(lower);
      if (!left.empty()) {
        const GraphNode* s = g.node(left.back());
        if (s && s->border_bottom) from = rank_of(*s->border_bottom);
      }
      if (!entered.empty()) {
        const GraphNode* t = g.node(entered.back());
        if (t && t->border_top) to = rank_of(*t->border_top);
      }
      above(from, to);
    });
  }
  // Consecutive ranks merge while nothing must lie between them and they hold real nodes of at
  // most one of them; each merged rank stays as a closed rank, one separation tall.
  std::vector<std::int32_t> group(count, 0);
  std::int32_t current = 0;
  std::int32_t start = 0;
  bool holds_node = false;
  for (std::size_t r = 0; r < count; ++r) {
    const auto rank = static_cast<std::int32_t>(r);
    // The group spans start to r-1 and lower[r] is below r, so lower[r] >= start means some rank
    // in the group must stay above r. Without real nodes and with lower = -1, -1, 0, -1, rank 1
    // joins rank 0, rank 2 opens a group, and rank 3 joins it: groups 0, 0, 1, 1.
    if (r > 0 && (lower[r] >= start || (node[r] && holds_node))) {
      ++current;
      start = rank;
      holds_node = false;
    }
    group[r] = current;
    holds_node = holds_node || node[r];
  }
  // As many groups as ranks means nothing merged, so the graph and its rank_gaps stay untouched.
  if (current == max) return;
  const std::vector<std::int32_t> old_gaps = g.graph().rank_gaps.value_or(std::vector<std::int32_t>{});
  std::vector<std::int32_t> gaps(static_cast<std::size_t>(current) + 1, 0);
  for (std::size_t r = 0; r < count; ++r) {
    const auto k = static_cast<std::size_t>(group[r]);
    // A merged rank inherits the gaps of its parts plus one for each rank folded in. Old gaps 0,
    // 2, 0 with ranks 1 and 2 merged become 0, 3.
    gaps[k] += (r < old_gaps.size() ? old_gaps[r] : 0) + (r > 0 && group[r - 1] == group[r] ? 1 : 0);
  }
  renumber_ranks(g, group, std::move(gaps));
}

void add_closed_rank_points(Graph& g) {
  if (!g.graph().closed_rank_ys) return;
  const std::vector<float>& ys = *g.graph().closed_rank_ys;  // ascending
  g.for_each_edge_mut([&](const Edge& e, GraphEdge& label) {
    if (e.v == e.w) return;
    const GraphNode* from = g.node(e.v);
    const GraphNode* to = g.node(e.w);
    if (!from || !to) return;
    // The node positions are added only to give the first and last segments their ends; they are
    // not copied to the output.
    std::vector<GraphEdgePoint> route;
    route.push_back(GraphEdgePoint{from->x, from->y});
    if (label.points) route.insert(route.end(), label.points->begin(), label.points->end());
    route.push_back(GraphEdgePoint{to->x, to->y});
    std::vector<GraphEdgePoint> out;
    bool added = false;
    for (std::size_t i = 0; i + 1 < route.size(); ++i) {
      // Runs before the slope test below, so existing bends survive even on segments that do not
      // descend.
      if (i > 0) out.push_back(route[i]);
      const GraphEdgePoint a = route[i];
      const GraphEdgePoint b = route[i + 1];
      if (!(a.y < b.y)) continue;  // routes run down the ranks
      // upper_bound skips a y equal to the segment's start and the loop stops short of its end, so
      // no bend is doubled. From (0, 0) to (10, 20) with ys 5 and 20, only (2.5, 5) is added.
      auto it = std::upper_bound(ys.begin(), ys.end(), a.y);
      for (; it != ys.end() && *it < b.y; ++it) {
        const float t = (*it - a.y) / (b.y - a.y);
        out.push_back(GraphEdgePoint{a.x + (b.x - a.x) * t, *it});
        added = true;
      }
    }
    // A route that crosses no closed rank keeps its points as they were, including having none.
    if (added) label.points = std::move(out);
  });
}

std::int32_t max_rank(const Graph& g) {
  std::optional<std::int32_t> max;
  g.for_each_node([&](const std::string&, const GraphNode& n) {
    if (n.rank && (!max || *n.rank > *max)) max = n.rank;
  });
  // Returns 0 both for a highest rank of 0 and for a graph with no ranked node, so
  // build_layer_matrix then yields one empty layer.
  return max.value_or(0);
}

std::vector<std::vector<std::string>> build_layer_matrix(const Graph& g) {
  const std::int32_t max = max_rank(g);
  if (max < 0) return {};
  // Each rank's nodes as (order, place in node order), sorted; of two nodes with one order the
  // later in node order holds the place.
  std::vector<std::vector<std::pair<std::size_t, std::size_t>>> layers(static_cast<std::size_t>(max) + 1);
  // Holds pointers rather than copies, which relies on for_each_node passing references to names
  // stored in the graph.
  std::vector<const std::string*> names;
  names.reserve(g.node_count());
  g.for_each_node([&](const std::string& v, const GraphNode& n) {
    if (!n.rank || *n.rank < 0) return;
    layers[static_cast<std::size_t>(*n.rank)].emplace_back(n.order.value_or(0), names.size());
    names.push_back(&v);
  });
  std::vector<std::vector<std::string>> out(layers.size());
  for (std::size_t r = 0; r < layers.size(); ++r) {
    auto& layer = layers[r];
    std::sort(layer.begin(), layer.end());
    out[r].reserve(layer.size());
    for (std::size_t k = 0; k < layer.size(); ++k) {
      // Equal orders sit side by side after the sort, and all but the last are skipped. For a, b,
      // c with orders 1, 0, 1 the layer is b, c, and a is left out. A missing order counts as 0
      // and competes for that place.
      if (k + 1 < layer.size() && layer[k + 1].first == layer[k].first) continue;
      out[r].push_back(*names[layer[k].second]);
    }
  }
  return out;
}

Graph as_non_compound_graph(const Graph& g) {
  Graph copy(GraphOption{true, true, false});
  copy.graph() = g.graph();
  g.for_each_node([&](const std::string& v, const GraphNode& n) {
    // Only nodes without children are copied, so clusters and the nesting they carry are left
    // behind while every edge is passed on.
    if (!g.has_children(v)) copy.set_node(v, n);
  });
  g.for_each_edge([&](const Edge& e, const GraphEdge& label) { copy.set_edge(e.v, e.w, label, e.name); });
  return copy;
}

// Writes the source's leaf nodes and edges over those in target; nodes and edges found only in
// target are not visited.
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
    // Looked up without the edge name, so parallel edges that differ only by name fold into one.
    // The held label is copied before set_edge writes the new one.
    if (const GraphEdge* held = out.edge(e.v, e.w)) {
      merged = *held;
    } else {
      merged.weight = 0.0f;
      merged.min_length = 1.0f;
    }
    merged.weight = merged.weight.value_or(0.0f) + label.weight.value_or(0.0f);
    // Weights add up while the longest minimum wins, never below 1. Edges with weight 2 and length
    // 1, and no weight and length 3, merge into weight 2 and length 3. Other label fields are not
    // carried over.
    merged.min_length = std::max(merged.min_length.value_or(1.0f), label.min_length.value_or(1.0f));
    out.set_edge(e.v, e.w, std::move(merged));
  });
  return out;
}

}  // namespace orvex::layout::util
