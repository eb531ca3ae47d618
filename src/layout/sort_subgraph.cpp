#include "layout/sort_subgraph.h"

#include <algorithm>
#include <cmath>

#include "layout/util.h"

namespace orvex::layout::order {
namespace {

struct ConflictEntry {
  std::vector<std::size_t> in;
  std::vector<std::size_t> out;
  std::vector<std::string> nodes;
  std::optional<float> barycenter;
  std::optional<float> weight;
  std::size_t index = 0;
  std::uint32_t indegree = 0;
  bool merged = false;
  std::size_t merged_into = 0;  ///< the entry that took this one's nodes, once merged
};

float order_of(const Graph& g, const std::string& v) {
  const GraphNode* n = g.node(v);
  return n ? static_cast<float>(n->order.value_or(0)) : 0.0f;
}

// Merges source y into target x when their barycenters are out of order (or one is unknown), and
// returns the entry it merged. A source already merged into another entry keeps its constraint
// through that entry, which now holds its nodes: dropping it would let x pass to the left of y's
// nodes, and the constraints gathered from such a rank then contradict each other on the next.
std::optional<std::size_t> handle_in(std::vector<ConflictEntry>& entries, std::size_t x, std::size_t y) {
  while (entries[y].merged) y = entries[y].merged_into;
  if (y == x) return std::nullopt;
  ConflictEntry& target = entries[x];
  ConflictEntry& source = entries[y];
  if (target.barycenter && source.barycenter && !(*source.barycenter >= *target.barycenter)) return std::nullopt;
  float sum = 0.0f;
  float weight = 0.0f;
  if (target.barycenter && target.weight) {
    sum += *target.barycenter * *target.weight;
    weight += *target.weight;
  }
  if (source.barycenter && source.weight) {
    sum += *source.barycenter * *source.weight;
    weight += *source.weight;
  }
  std::vector<std::string> nodes = source.nodes;
  nodes.insert(nodes.end(), target.nodes.begin(), target.nodes.end());
  target.nodes = std::move(nodes);
  target.barycenter = sum / weight;
  target.weight = weight;
  target.index = std::min(target.index, source.index);
  source.merged = true;
  source.merged_into = x;
  return y;
}

std::size_t consume_unsortable(std::vector<std::vector<std::string>>& groups,
                               std::vector<ResolvedBaryEntry>& unsortable, std::size_t placed) {
  while (!unsortable.empty() && unsortable.back().index <= placed) {
    groups.push_back(std::move(unsortable.back().nodes));
    unsortable.pop_back();
    placed += 1;
  }
  return placed;
}

// Sorts entries by barycenter, ties by index. A not-a-number barycenter compares neither smaller
// nor greater than anything, which is no strict weak order: those lists are sorted by moving each
// entry left while it compares smaller than its left neighbour, which cannot fail.
void sort_by_barycenter(std::vector<ResolvedBaryEntry>& entries, bool bias) {
  auto less = [bias](const ResolvedBaryEntry& a, const ResolvedBaryEntry& b) {
    if (*a.barycenter < *b.barycenter) return true;
    if (*a.barycenter == *b.barycenter) return bias ? a.index > b.index : a.index < b.index;
    return false;
  };
  const bool has_nan = std::any_of(entries.begin(), entries.end(),
                                   [](const ResolvedBaryEntry& e) { return std::isnan(*e.barycenter); });
  if (!has_nan) {
    std::stable_sort(entries.begin(), entries.end(), less);
    return;
  }
  for (std::size_t i = 1; i < entries.size(); ++i) {
    for (std::size_t j = i; j > 0 && less(entries[j], entries[j - 1]); --j) std::swap(entries[j], entries[j - 1]);
  }
}

// The members to sort and the border nodes that frame them, for cluster (or layer root) v.
struct Frame {
  std::vector<std::string> members;
  std::optional<std::string> lb;
  std::optional<std::string> rb;
};

Frame frame_of(const Graph& lg, const std::string& v) {
  Frame f;
  f.members = lg.children(v);
  const GraphNode* label = lg.node(v);
  if (label && label->layer_border_left && label->layer_border_right) {
    f.lb = label->layer_border_left;
    f.rb = label->layer_border_right;
    std::erase_if(f.members, [&](const std::string& m) { return m == *f.lb || m == *f.rb; });
  }
  return f;
}

// Sorts the members of one cluster, the results of its nested clusters already known.
SubgraphResult sort_one(const Graph& lg, const std::string& v, const Graph& cg, bool bias,
                        const OrderedMap<std::string, SubgraphResult>& done) {
  const Frame f = frame_of(lg, v);
  std::vector<Barycenter> entries = barycenter(lg, f.members);
  OrderedMap<std::string, const SubgraphResult*> nested;
  for (Barycenter& entry : entries) {
    if (!lg.has_children(entry.v)) continue;
    const SubgraphResult* result = done.find(entry.v);
    if (!result) continue;
    nested.set(entry.v, result);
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

  std::vector<ResolvedBaryEntry> resolved = resolve_conflicts(entries, cg);
  for (ResolvedBaryEntry& entry : resolved) {
    std::vector<std::string> expanded;
    for (std::string& node : entry.nodes) {
      if (const SubgraphResult* const* sub = nested.find(node)) {
        expanded.insert(expanded.end(), (*sub)->nodes.begin(), (*sub)->nodes.end());
      } else {
        expanded.push_back(std::move(node));
      }
    }
    entry.nodes = std::move(expanded);
  }

  SubgraphResult result = sort(resolved, bias);
  if (f.lb && f.rb) {
    std::vector<std::string> nodes;
    nodes.reserve(result.nodes.size() + 2);
    nodes.push_back(*f.lb);
    nodes.insert(nodes.end(), result.nodes.begin(), result.nodes.end());
    nodes.push_back(*f.rb);
    result.nodes = std::move(nodes);
    const auto pl = lg.predecessors(*f.lb);
    const auto pr = lg.predecessors(*f.rb);
    if (pl && !pl->empty() && pr && !pr->empty()) {
      const float b = result.barycenter.value_or(0.0f);
      const float w = result.weight.value_or(0.0f);
      // Each border weighs as much as several edges: the subgraph keeps its place from one
      // rank to the next instead of following the edges of each rank's few members, since its
      // frame is drawn straight down and one member far to the side widens every rank it spans.
      constexpr float kBorderWeight = 8.0f;
      result.barycenter = (kBorderWeight * order_of(lg, pr->front()) + (kBorderWeight * order_of(lg, pl->front()) + b * w)) /
                          (w + 2.0f * kBorderWeight);
      result.weight = w + 2.0f * kBorderWeight;
    }
  }
  return result;
}

}  // namespace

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
      sum += weight * static_cast<double>(order_of(lg, e.v));
      total += weight;
    });
    out.push_back(Barycenter{v, static_cast<float>(sum / total), static_cast<float>(total)});
  }
  return out;
}

std::vector<ResolvedBaryEntry> resolve_conflicts(const std::vector<Barycenter>& input, const Graph& cg) {
  std::vector<ConflictEntry> entries(input.size());
  OrderedMap<std::string, std::size_t> index_of;
  for (std::size_t k = 0; k < input.size(); ++k) {
    ConflictEntry& entry = entries[k];
    entry.nodes = {input[k].v};
    entry.barycenter = input[k].barycenter;
    entry.weight = input[k].weight;
    entry.index = k;
    index_of.set(input[k].v, k);
  }
  cg.for_each_edge([&](const Edge& e, const GraphEdge&) {
    const std::size_t* a = index_of.find(e.v);
    const std::size_t* b = index_of.find(e.w);
    if (!a || !b) return;
    entries[*b].indegree += 1;
    entries[*a].out.push_back(*b);
  });

  std::vector<std::size_t> ready;
  for (std::size_t k = 0; k < entries.size(); ++k) {
    if (entries[k].indegree == 0) ready.push_back(k);
  }
  std::vector<std::size_t> processed;
  std::vector<char> done(entries.size(), 0);
  std::size_t first_left = 0;
  for (;;) {
    while (!ready.empty()) {
      const std::size_t x = ready.back();
      ready.pop_back();
      if (done[x]) continue;
      done[x] = 1;
      processed.push_back(x);
      // x's own predecessors from the last to the first; then those of every entry merged into x,
      // which must now stay left of the merged group as well (a merge moves the group's
      // barycenter, and could otherwise carry it past them).
      std::vector<std::size_t> pending = entries[x].in;
      while (!pending.empty()) {
        const std::size_t y = pending.back();
        pending.pop_back();
        if (const std::optional<std::size_t> merged = handle_in(entries, x, y)) {
          pending.insert(pending.begin(), entries[*merged].in.begin(), entries[*merged].in.end());
        }
      }
      for (const std::size_t z : entries[x].out) {
        entries[z].in.push_back(x);
        if (--entries[z].indegree == 0 && !done[z]) ready.push_back(z);
      }
    }
    // The constraints are gathered over all ranks of a sweep, and subgraphs met in different
    // orders on different ranks can close a cycle, in which no entry ever becomes ready. The
    // first entry left is then taken as if it were, so that no node drops out of the rank.
    while (first_left < entries.size() && done[first_left]) ++first_left;
    if (first_left == entries.size()) break;
    ready.push_back(first_left);
  }

  std::vector<ResolvedBaryEntry> out;
  for (const std::size_t x : processed) {
    ConflictEntry& entry = entries[x];
    if (entry.merged) continue;
    out.push_back(ResolvedBaryEntry{std::move(entry.nodes), entry.barycenter, entry.weight, entry.index});
  }
  return out;
}

SubgraphResult sort(const std::vector<ResolvedBaryEntry>& entries, bool bias) {
  auto split = util::partition(entries, [](const ResolvedBaryEntry& e) { return e.barycenter.has_value(); });
  std::vector<ResolvedBaryEntry>& sortable = split.lhs;
  std::vector<ResolvedBaryEntry>& unsortable = split.rhs;
  sort_by_barycenter(sortable, bias);
  std::stable_sort(unsortable.begin(), unsortable.end(),
                   [](const ResolvedBaryEntry& a, const ResolvedBaryEntry& b) { return a.index > b.index; });

  std::vector<std::vector<std::string>> groups;
  std::size_t placed = consume_unsortable(groups, unsortable, 0);
  float sum = 0.0f;
  float total = 0.0f;
  for (ResolvedBaryEntry& entry : sortable) {
    placed += entry.nodes.size();
    const float b = entry.barycenter.value_or(0.0f);
    const float w = entry.weight.value_or(0.0f);
    groups.push_back(std::move(entry.nodes));
    sum += b * w;
    total += w;
    placed = consume_unsortable(groups, unsortable, placed);
  }
  // Entries whose place was never reached still belong to the rank: they go last, in index order.
  for (auto it = unsortable.rbegin(); it != unsortable.rend(); ++it) groups.push_back(std::move(it->nodes));

  SubgraphResult result;
  for (auto& group : groups) result.nodes.insert(result.nodes.end(), group.begin(), group.end());
  if (total != 0.0f) {
    result.barycenter = sum / total;
    result.weight = total;
  }
  return result;
}

SubgraphResult sort_subgraph(const Graph& lg, const std::string& v, const Graph& cg, bool bias) {
  // Every nested cluster below v in post-order, so each is sorted after the clusters inside it.
  std::vector<std::string> post;
  {
    std::vector<std::pair<std::string, bool>> stack{{v, false}};
    while (!stack.empty()) {
      auto [node, expanded] = std::move(stack.back());
      stack.pop_back();
      if (expanded) {
        post.push_back(std::move(node));
        continue;
      }
      const std::vector<std::string> members = frame_of(lg, node).members;
      stack.emplace_back(node, true);
      for (auto it = members.rbegin(); it != members.rend(); ++it) {
        if (lg.has_children(*it)) stack.emplace_back(*it, false);
      }
    }
  }
  OrderedMap<std::string, SubgraphResult> done;
  for (const std::string& node : post) done.set(node, sort_one(lg, node, cg, bias, done));
  return std::move(*done.find(v));
}

}  // namespace orvex::layout::order
