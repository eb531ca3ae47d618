#include "layout/sort_subgraph.h"

#include <algorithm>
#include <cmath>

#include "layout/util.h"

namespace orvex::layout::order {
namespace {

using Id = std::uint32_t;
constexpr Id kNoNode = CompactLayer::kNone;

bool has_children(const CompactLayer& layer, Id v) { return layer.child_begin[v] != layer.child_begin[v + 1]; }

bool has_borders(const CompactLayer& layer, Id v) {
  return layer.border_left[v] != kNoNode && layer.border_right[v] != kNoNode;
}

// The members to sort for cluster (or layer root) v: its children but its border nodes, into
// `members`.
void frame_members(const CompactLayer& layer, Id v, std::vector<Id>& members) {
  members.assign(layer.children.begin() + layer.child_begin[v], layer.children.begin() + layer.child_begin[v + 1]);
  if (has_borders(layer, v)) {
    const Id lb = layer.border_left[v];
    const Id rb = layer.border_right[v];
    std::erase_if(members, [&](Id m) { return m == lb || m == rb; });
  }
}

}  // namespace

// The sort state is named outside the file's own namespace: SortBuffers holds it.
namespace layer_sort {

// A resolved entry of the cluster being sorted, its nodes (before nested clusters are expanded)
// a range of SortState::pool; `size` counts them expanded.
struct Group {
  std::optional<float> barycenter;
  std::optional<float> weight;
  std::size_t index = 0;
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
  std::size_t size = 0;
};

// Merges entries numbered 0..n-1 whose barycenters contradict a constraint edge, in buffers kept
// from one cluster to the next: a merged entry's nodes are a chain through `next`, each entry's
// in-list a reused vector. The resolved entries come out as groups, in processing order.
struct Resolver {
  std::vector<std::optional<float>> barycenter;
  std::vector<std::optional<float>> weight;
  std::vector<std::size_t> index;
  std::vector<std::uint32_t> indegree;
  std::vector<char> merged;
  std::vector<char> done;
  std::vector<std::uint32_t> merged_into;
  std::vector<std::uint32_t> head;  // first entry whose node the entry holds
  std::vector<std::uint32_t> tail;  // last one
  std::vector<std::uint32_t> next;  // the entry after this one in its chain
  std::vector<std::vector<std::uint32_t>> in;
  std::vector<std::uint32_t> out_begin;
  std::vector<std::uint32_t> out;
  std::vector<std::uint32_t> ready;
  std::vector<std::uint32_t> processed;
  std::vector<std::uint32_t> pending;

  // Merges source y into target x when their barycenters are out of order (or one is unknown),
  // and returns the entry it merged, or kNoNode. A source already merged into another entry keeps
  // its constraint through that entry, which now holds its nodes: dropping it would let x pass to
  // the left of y's nodes, and the constraints gathered from such a rank then contradict each
  // other on the next.
  std::uint32_t handle_in(std::uint32_t x, std::uint32_t y) {
    while (merged[y]) y = merged_into[y];
    if (y == x) return kNoNode;
    if (barycenter[x] && barycenter[y] && !(*barycenter[y] >= *barycenter[x])) return kNoNode;
    float sum = 0.0f;
    float total = 0.0f;
    if (barycenter[x] && weight[x]) {
      sum += *barycenter[x] * *weight[x];
      total += *weight[x];
    }
    if (barycenter[y] && weight[y]) {
      sum += *barycenter[y] * *weight[y];
      total += *weight[y];
    }
    // y's nodes, then x's.
    next[tail[y]] = head[x];
    head[x] = head[y];
    barycenter[x] = sum / total;
    weight[x] = total;
    index[x] = std::min(index[x], index[y]);
    merged[y] = 1;
    merged_into[y] = x;
    return y;
  }

  // Resolves `entries` along `constraints` (pairs of entry indexes, in the constraint graph's edge
  // order): appends each resolved entry's nodes to `pool` and the entry to `groups`.
  void run(const std::vector<BasicBarycenter<Id>>& entries, const std::vector<std::pair<std::size_t, std::size_t>>& constraints,
           std::vector<Id>& pool, std::vector<Group>& groups) {
    const std::size_t n = entries.size();
    barycenter.resize(n);
    weight.resize(n);
    index.resize(n);
    head.resize(n);
    tail.resize(n);
    next.resize(n);
    merged_into.resize(n);
    indegree.assign(n, 0);
    merged.assign(n, 0);
    done.assign(n, 0);
    if (in.size() < n) in.resize(n);
    for (std::uint32_t k = 0; k < n; ++k) {
      barycenter[k] = entries[k].barycenter;
      weight[k] = entries[k].weight;
      index[k] = k;
      head[k] = k;
      tail[k] = k;
      next[k] = kNoNode;
      in[k].clear();
    }
    // Out-lists in constraint order.
    out_begin.assign(n + 1, 0);
    for (const auto& [a, b] : constraints) {
      indegree[b] += 1;
      out_begin[a + 1] += 1;
    }
    for (std::size_t k = 0; k < n; ++k) out_begin[k + 1] += out_begin[k];
    out.resize(constraints.size());
    {
      std::vector<std::uint32_t>& fill = ready;  // free until the ready list is built
      fill.assign(out_begin.begin(), out_begin.end() - 1);
      for (const auto& [a, b] : constraints) out[fill[a]++] = static_cast<std::uint32_t>(b);
    }

    ready.clear();
    for (std::uint32_t k = 0; k < n; ++k) {
      if (indegree[k] == 0) ready.push_back(k);
    }
    processed.clear();
    std::size_t first_left = 0;
    for (;;) {
      while (!ready.empty()) {
        const std::uint32_t x = ready.back();
        ready.pop_back();
        if (done[x]) continue;
        done[x] = 1;
        processed.push_back(x);
        // x's predecessors from the last to the first; then those of every entry merged into x,
        // which must now stay left of the merged group as well (a merge moves the group's
        // barycenter, and could otherwise carry it past them).
        pending.assign(in[x].rbegin(), in[x].rend());
        for (std::size_t p = 0; p < pending.size(); ++p) {
          const std::uint32_t y = handle_in(x, pending[p]);
          if (y != kNoNode) pending.insert(pending.end(), in[y].rbegin(), in[y].rend());
        }
        for (std::uint32_t e = out_begin[x]; e < out_begin[x + 1]; ++e) {
          const std::uint32_t z = out[e];
          in[z].push_back(x);
          if (--indegree[z] == 0 && !done[z]) ready.push_back(z);
        }
      }
      // The constraints are gathered over all ranks of a sweep, and subgraphs met in different
      // orders on different ranks can close a cycle, in which no entry ever becomes ready. The
      // first entry left is then taken as if it were, so that no node drops out of the rank.
      while (first_left < n && done[first_left]) ++first_left;
      if (first_left == n) break;
      ready.push_back(static_cast<std::uint32_t>(first_left));
    }

    for (const std::uint32_t x : processed) {
      if (merged[x]) continue;
      const auto at = static_cast<std::uint32_t>(pool.size());
      for (std::uint32_t k = head[x]; k != kNoNode; k = next[k]) pool.push_back(entries[k].v);
      groups.push_back(Group{barycenter[x], weight[x], index[x], at, static_cast<std::uint32_t>(pool.size()), 0});
    }
  }
};

// What sort_one needs besides the layer: the results of the clusters sorted so far (by node),
// a scratch table from node to entry index, and buffers that every cluster reuses.
struct SortState {
  const CompactLayer* layer = nullptr;
  const std::vector<std::pair<Id, Id>>* constraints = nullptr;
  bool bias = false;
  std::vector<std::size_t> result_of;  // index into results, or kNoResult
  std::vector<BasicSubgraphResult<Id>> results;
  std::vector<std::size_t> entry_of;  // entry index + 1 of a node of the cluster being sorted, or 0
  std::vector<Id> members;
  std::vector<BasicBarycenter<Id>> entries;
  std::vector<std::pair<std::size_t, std::size_t>> between;
  std::vector<Id> pool;
  std::vector<Group> groups;
  std::vector<std::uint32_t> sortable;
  std::vector<std::uint32_t> unsortable;
  Resolver resolver;
};

}  // namespace layer_sort

namespace {

using layer_sort::Group;
using layer_sort::SortState;
constexpr std::size_t kNoResult = ~std::size_t{0};

// A stable sort of `items` by `less`: in place by insertion for the short lists most clusters
// have, which needs no buffer.
template <class T, class Less>
void stable_sort_small(std::vector<T>& items, Less less) {
  constexpr std::size_t kInsertionUpTo = 32;
  if (items.size() > kInsertionUpTo) {
    std::stable_sort(items.begin(), items.end(), less);
    return;
  }
  for (std::size_t i = 1; i < items.size(); ++i) {
    for (std::size_t j = i; j > 0 && less(items[j], items[j - 1]); --j) std::swap(items[j], items[j - 1]);
  }
}

// Orders the groups: those with a barycenter by it, ties by index (reversed when `bias`); each
// group without one where its index says, counted in nodes placed so far. Hands each group to
// `take` in the new order and sets the barycenter and weight of `result` from the sorted ones.
// `sortable` and `unsortable` are scratch buffers.
template <class N, class Take>
void place_groups(const std::vector<Group>& groups, bool bias, std::vector<std::uint32_t>& sortable,
                  std::vector<std::uint32_t>& unsortable, BasicSubgraphResult<N>& result, Take take) {
  sortable.clear();
  unsortable.clear();
  for (std::uint32_t i = 0; i < groups.size(); ++i) (groups[i].barycenter.has_value() ? sortable : unsortable).push_back(i);
  auto less = [&groups, bias](std::uint32_t x, std::uint32_t y) {
    const Group& a = groups[x];
    const Group& b = groups[y];
    if (*a.barycenter < *b.barycenter) return true;
    if (*a.barycenter == *b.barycenter) return bias ? a.index > b.index : a.index < b.index;
    return false;
  };
  const bool has_nan =
      std::any_of(sortable.begin(), sortable.end(), [&](std::uint32_t i) { return std::isnan(*groups[i].barycenter); });
  if (!has_nan) {
    stable_sort_small(sortable, less);
  } else {
    // A not-a-number barycenter compares neither smaller nor greater than anything, which is no
    // strict weak order: each entry moves left while it compares smaller than its neighbour.
    for (std::size_t i = 1; i < sortable.size(); ++i) {
      for (std::size_t j = i; j > 0 && less(sortable[j], sortable[j - 1]); --j) std::swap(sortable[j], sortable[j - 1]);
    }
  }
  stable_sort_small(unsortable, [&groups](std::uint32_t x, std::uint32_t y) { return groups[x].index > groups[y].index; });

  auto consume_unsortable = [&](std::size_t placed) {
    while (!unsortable.empty() && groups[unsortable.back()].index <= placed) {
      take(groups[unsortable.back()]);
      unsortable.pop_back();
      placed += 1;
    }
    return placed;
  };
  std::size_t placed = consume_unsortable(0);
  float sum = 0.0f;
  float total = 0.0f;
  for (const std::uint32_t i : sortable) {
    const Group& group = groups[i];
    placed += group.size;
    const float b = group.barycenter.value_or(0.0f);
    const float w = group.weight.value_or(0.0f);
    take(group);
    sum += b * w;
    total += w;
    placed = consume_unsortable(placed);
  }
  // Groups whose place was never reached still belong to the rank: they go last, in index order.
  for (auto it = unsortable.rbegin(); it != unsortable.rend(); ++it) take(groups[*it]);

  if (total != 0.0f) {
    result.barycenter = sum / total;
    result.weight = total;
  }
}

// Sorts the members of one cluster, the results of its nested clusters already known. The
// groups are held in the state's buffers.
BasicSubgraphResult<Id> sort_one(SortState& s, Id v) {
  const CompactLayer& layer = *s.layer;
  std::vector<Id>& members = s.members;
  frame_members(layer, v, members);
  std::vector<BasicBarycenter<Id>>& entries = s.entries;
  entries.clear();
  entries.reserve(members.size());
  for (const Id m : members) {
    const std::uint32_t begin = layer.in_begin[m];
    const std::uint32_t end = layer.in_begin[m + 1];
    if (begin == end) {
      entries.push_back(BasicBarycenter<Id>{m, std::nullopt, std::nullopt});
      continue;
    }
    double sum = 0.0;
    double total = 0.0;
    for (std::uint32_t k = begin; k < end; ++k) {
      const double weight = layer.in_weight[k];
      sum += weight * static_cast<double>(layer.order[layer.in_tail[k]]);
      total += weight;
    }
    entries.push_back(BasicBarycenter<Id>{m, static_cast<float>(sum / total), static_cast<float>(total)});
  }
  // A nested cluster's entry also weighs its own result.
  auto nested = [&](Id node) -> const BasicSubgraphResult<Id>* {
    if (!has_children(layer, node) || s.result_of[node] == kNoResult) return nullptr;
    return &s.results[s.result_of[node]];
  };
  for (BasicBarycenter<Id>& entry : entries) {
    const BasicSubgraphResult<Id>* result = nested(entry.v);
    if (!result) continue;
    if (result->barycenter && result->weight) {
      if (entry.barycenter && entry.weight) {
        entry.barycenter = (*result->barycenter * *result->weight + *entry.weight * *entry.barycenter) /
                           (*result->weight + *entry.weight);
        entry.weight = *result->weight + *entry.weight;
      } else {
        entry.barycenter = result->barycenter;
        entry.weight = result->weight;
      }
    }
  }

  for (std::size_t k = 0; k < entries.size(); ++k) s.entry_of[entries[k].v] = k + 1;
  std::vector<std::pair<std::size_t, std::size_t>>& between = s.between;
  between.clear();
  for (const auto& [a, b] : *s.constraints) {
    if (s.entry_of[a] != 0 && s.entry_of[b] != 0) between.emplace_back(s.entry_of[a] - 1, s.entry_of[b] - 1);
  }
  for (const BasicBarycenter<Id>& entry : entries) s.entry_of[entry.v] = 0;

  std::vector<Id>& pool = s.pool;
  std::vector<Group>& groups = s.groups;
  pool.clear();
  groups.clear();
  if (between.empty()) {
    // Without constraints nothing merges, and the resolver would hand the entries out last first.
    pool.reserve(entries.size());
    groups.reserve(entries.size());
    for (std::size_t k = entries.size(); k-- > 0;) {
      const auto at = static_cast<std::uint32_t>(pool.size());
      pool.push_back(entries[k].v);
      groups.push_back(Group{entries[k].barycenter, entries[k].weight, k, at, at + 1, 0});
    }
  } else {
    s.resolver.run(entries, between, pool, groups);
  }
  std::size_t total_nodes = 0;
  for (Group& group : groups) {
    for (std::uint32_t k = group.begin; k < group.end; ++k) {
      const BasicSubgraphResult<Id>* sub = nested(pool[k]);
      group.size += sub ? sub->nodes.size() : 1;
    }
    total_nodes += group.size;
  }

  const bool borders = has_borders(layer, v);
  BasicSubgraphResult<Id> result;
  result.nodes.reserve(total_nodes + (borders ? 2 : 0));
  if (borders) result.nodes.push_back(layer.border_left[v]);
  place_groups(groups, s.bias, s.sortable, s.unsortable, result, [&](const Group& group) {
    for (std::uint32_t k = group.begin; k < group.end; ++k) {
      if (const BasicSubgraphResult<Id>* sub = nested(pool[k])) {
        result.nodes.insert(result.nodes.end(), sub->nodes.begin(), sub->nodes.end());
      } else {
        result.nodes.push_back(pool[k]);
      }
    }
  });
  if (borders) {
    const Id lb = layer.border_left[v];
    const Id rb = layer.border_right[v];
    result.nodes.push_back(rb);
    if (layer.in_begin[lb] != layer.in_begin[lb + 1] && layer.in_begin[rb] != layer.in_begin[rb + 1]) {
      const float b = result.barycenter.value_or(0.0f);
      const float w = result.weight.value_or(0.0f);
      const float left = layer.order[layer.in_tail[layer.in_begin[lb]]];
      const float right = layer.order[layer.in_tail[layer.in_begin[rb]]];
      // Each border weighs as much as several edges: the subgraph keeps its place from one
      // rank to the next instead of following the edges of each rank's few members, since its
      // frame is drawn straight down and one member far to the side widens every rank it spans.
      constexpr float kBorderWeight = 8.0f;
      result.barycenter = (kBorderWeight * right + (kBorderWeight * left + b * w)) / (w + 2.0f * kBorderWeight);
      result.weight = w + 2.0f * kBorderWeight;
    }
  }
  return result;
}

}  // namespace

struct SortBuffers::State : SortState {
  std::vector<Id> post;
  std::vector<std::pair<Id, bool>> stack;
};

SortBuffers::SortBuffers() : state_(std::make_unique<State>()) {}
SortBuffers::~SortBuffers() = default;

BasicSubgraphResult<Id> sort_layer(const CompactLayer& layer, Id v, const std::vector<std::pair<Id, Id>>& constraints,
                                   bool bias) {
  SortBuffers buffers;
  return sort_layer(layer, v, constraints, bias, buffers);
}

BasicSubgraphResult<Id> sort_layer(const CompactLayer& layer, Id v, const std::vector<std::pair<Id, Id>>& constraints,
                                   bool bias, SortBuffers& buffers) {
  const std::size_t n = layer.order.size();
  SortBuffers::State& s = *buffers.state_;
  s.layer = &layer;
  s.constraints = &constraints;
  s.bias = bias;
  s.result_of.assign(n, kNoResult);
  s.results.clear();
  s.entry_of.assign(n, 0);
  // Every nested cluster below v in post-order, so each is sorted after the clusters inside it.
  std::vector<Id>& post = s.post;
  post.clear();
  {
    std::vector<std::pair<Id, bool>>& stack = s.stack;
    stack.assign(1, {v, false});
    while (!stack.empty()) {
      const auto [node, expanded] = stack.back();
      stack.pop_back();
      if (expanded) {
        post.push_back(node);
        continue;
      }
      frame_members(layer, node, s.members);
      stack.emplace_back(node, true);
      for (auto it = s.members.rbegin(); it != s.members.rend(); ++it) {
        if (has_children(layer, *it)) stack.emplace_back(*it, false);
      }
    }
  }
  s.results.reserve(post.size());
  for (const Id node : post) {
    BasicSubgraphResult<Id> result = sort_one(s, node);
    if (s.result_of[node] == kNoResult) {
      s.result_of[node] = s.results.size();
      s.results.push_back(std::move(result));
    } else {
      s.results[s.result_of[node]] = std::move(result);
    }
  }
  return std::move(s.results[s.result_of[v]]);
}

std::vector<Barycenter> barycenter(const Graph& lg, const std::vector<std::string>& members) {
  std::vector<Barycenter> out;
  out.reserve(members.size());
  for (const std::string& v : members) {
    if (lg.in_degree(v) == 0) {
      out.push_back(Barycenter{v, std::nullopt, std::nullopt});
      continue;
    }
    double sum = 0.0;
    double total = 0.0;
    lg.for_each_in_edge(v, [&](const Edge& e, const GraphEdge& label) {
      const double weight = label.weight.value_or(0.0f);
      const GraphNode* n = lg.node(e.v);
      sum += weight * static_cast<double>(n ? static_cast<float>(n->order.value_or(0)) : 0.0f);
      total += weight;
    });
    out.push_back(Barycenter{v, static_cast<float>(sum / total), static_cast<float>(total)});
  }
  return out;
}

std::vector<ResolvedBaryEntry> resolve_conflicts(const std::vector<Barycenter>& input, const Graph& cg) {
  // Resolved in numbered form, each entry standing for its own index.
  OrderedMap<std::string, std::size_t> index_of;
  std::vector<BasicBarycenter<Id>> entries;
  entries.reserve(input.size());
  for (std::size_t k = 0; k < input.size(); ++k) {
    index_of.set(input[k].v, k);
    entries.push_back(BasicBarycenter<Id>{static_cast<Id>(k), input[k].barycenter, input[k].weight});
  }
  std::vector<std::pair<std::size_t, std::size_t>> constraints;
  cg.for_each_edge([&](const Edge& e, const GraphEdge&) {
    const std::size_t* a = index_of.find(e.v);
    const std::size_t* b = index_of.find(e.w);
    if (a && b) constraints.emplace_back(*a, *b);
  });
  layer_sort::Resolver resolver;
  std::vector<Id> pool;
  std::vector<Group> groups;
  resolver.run(entries, constraints, pool, groups);

  std::vector<ResolvedBaryEntry> out;
  out.reserve(groups.size());
  for (const Group& group : groups) {
    ResolvedBaryEntry& entry = out.emplace_back(ResolvedBaryEntry{{}, group.barycenter, group.weight, group.index});
    for (std::uint32_t k = group.begin; k < group.end; ++k) entry.nodes.push_back(input[pool[k]].v);
  }
  return out;
}

SubgraphResult sort(const std::vector<ResolvedBaryEntry>& entries, bool bias) {
  // Each entry a group whose range [begin, end) is the entry's own index.
  std::vector<Group> groups;
  groups.reserve(entries.size());
  for (std::uint32_t k = 0; k < entries.size(); ++k) {
    const ResolvedBaryEntry& entry = entries[k];
    groups.push_back(Group{entry.barycenter, entry.weight, entry.index, k, k + 1, entry.nodes.size()});
  }
  std::vector<std::uint32_t> sortable;
  std::vector<std::uint32_t> unsortable;
  SubgraphResult result;
  place_groups(groups, bias, sortable, unsortable, result, [&](const Group& group) {
    const std::vector<std::string>& nodes = entries[group.begin].nodes;
    result.nodes.insert(result.nodes.end(), nodes.begin(), nodes.end());
  });
  return result;
}

SubgraphResult sort_subgraph(const Graph& lg, const std::string& v, const Graph& cg, bool bias) {
  // Numbers the layer graph's nodes, then the names that only its border records or the call
  // name (the graph's root among them), and sorts the numbered form.
  std::vector<std::string> names = lg.nodes();
  OrderedMap<std::string, Id> id_of;
  for (const std::string& name : names) id_of.add_new(name, static_cast<Id>(id_of.size()));
  auto id = [&](const std::string& name) {
    if (const Id* found = id_of.find(name)) return *found;
    names.push_back(name);
    return id_of.add_new(name, static_cast<Id>(id_of.size()));
  };
  const std::size_t real = names.size();
  std::vector<std::pair<Id, Id>> borders(real, {kNoNode, kNoNode});
  for (std::size_t k = 0; k < real; ++k) {
    const GraphNode* label = lg.node(names[k]);
    if (label->layer_border_left && label->layer_border_right) {
      borders[k] = {id(*label->layer_border_left), id(*label->layer_border_right)};
    }
  }
  const Id root = id(v);

  CompactLayer layer;
  const std::size_t n = names.size();
  layer.order.assign(n, 0.0f);
  layer.border_left.assign(n, kNoNode);
  layer.border_right.assign(n, kNoNode);
  layer.in_begin.push_back(0);
  layer.child_begin.push_back(0);
  for (std::size_t k = 0; k < n; ++k) {
    if (k < real) {
      layer.order[k] = static_cast<float>(lg.node(names[k])->order.value_or(0));
      std::tie(layer.border_left[k], layer.border_right[k]) = borders[k];
      lg.for_each_in_edge(names[k], [&](const Edge& e, const GraphEdge& label) {
        layer.in_tail.push_back(*id_of.find(e.v));
        layer.in_weight.push_back(label.weight.value_or(0.0f));
      });
    }
    for (const std::string& child : lg.children(names[k])) layer.children.push_back(*id_of.find(child));
    layer.in_begin.push_back(static_cast<Id>(layer.in_tail.size()));
    layer.child_begin.push_back(static_cast<Id>(layer.children.size()));
  }
  std::vector<std::pair<Id, Id>> constraints;
  cg.for_each_edge([&](const Edge& e, const GraphEdge&) {
    const Id* a = id_of.find(e.v);
    const Id* b = id_of.find(e.w);
    if (a && b) constraints.emplace_back(*a, *b);
  });

  BasicSubgraphResult<Id> sorted = sort_layer(layer, root, constraints, bias);
  SubgraphResult result{{}, sorted.barycenter, sorted.weight};
  result.nodes.reserve(sorted.nodes.size());
  for (const Id node : sorted.nodes) result.nodes.push_back(names[node]);
  return result;
}

}  // namespace orvex::layout::order
