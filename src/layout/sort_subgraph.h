// Reordering one rank of a layer graph: a barycenter for every member from the positions of its
// neighbours on the adjacent, already ordered rank; a recursive sort inside each cluster so that
// its members stay together between its border nodes; and the left-to-right constraints between
// sibling clusters gathered so far in the sweep. Barycenters and weights are 32-bit floats.
// The sort runs on a numbered layer (`CompactLayer`), which the ordering sweeps build directly;
// the text-keyed `sort_subgraph` numbers its layer graph first. Stateless; callers own the data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "layout/records.h"

namespace orvex::layout::order {

template <class N>
struct BasicBarycenter {
  N v;
  std::optional<float> barycenter;
  std::optional<float> weight;  ///< total weight of v's in-edges
};

template <class N>
struct BasicResolvedEntry {
  std::vector<N> nodes;
  std::optional<float> barycenter;
  std::optional<float> weight;
  std::size_t index = 0;
};

template <class N>
struct BasicSubgraphResult {
  std::vector<N> nodes;  ///< the new left-to-right order
  std::optional<float> barycenter;
  std::optional<float> weight;
};

using Barycenter = BasicBarycenter<std::string>;
using ResolvedBaryEntry = BasicResolvedEntry<std::string>;
using SubgraphResult = BasicSubgraphResult<std::string>;

/// A layer graph in numbered form, which the sort works on: nodes 0..n-1, each with the order
/// its barycenters read, its in-edges (tail and summed weight, in insertion order; the first
/// tail is its first predecessor), its children in insertion order and, for a cluster whose
/// rank holds both, its left and right border nodes.
struct CompactLayer {
  static constexpr std::uint32_t kNone = ~std::uint32_t{0};
  std::vector<float> order;
  std::vector<std::uint32_t> in_begin;  ///< n + 1 offsets into in_tail / in_weight
  std::vector<std::uint32_t> in_tail;
  std::vector<float> in_weight;
  std::vector<std::uint32_t> child_begin;  ///< n + 1 offsets into children
  std::vector<std::uint32_t> children;
  std::vector<std::uint32_t> border_left;  ///< kNone unless both borders are known
  std::vector<std::uint32_t> border_right;
};

/// Working buffers of sort_layer, kept by a caller that sorts many layers so that each call
/// reuses the last one's memory. Holds no result between calls.
class SortBuffers {
 public:
  SortBuffers();
  ~SortBuffers();
  SortBuffers(const SortBuffers&) = delete;
  SortBuffers& operator=(const SortBuffers&) = delete;

  struct State;

 private:
  friend BasicSubgraphResult<std::uint32_t> sort_layer(
      const CompactLayer& layer, std::uint32_t v, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& constraints,
      bool bias, SortBuffers& buffers);
  std::unique_ptr<State> state_;
};

/// Orders the children of `v` in `layer` as sort_subgraph does; `constraints` are the edges of
/// the constraint graph between nodes of the layer, in the constraint graph's edge order.
BasicSubgraphResult<std::uint32_t> sort_layer(const CompactLayer& layer, std::uint32_t v,
                                              const std::vector<std::pair<std::uint32_t, std::uint32_t>>& constraints,
                                              bool bias);
BasicSubgraphResult<std::uint32_t> sort_layer(const CompactLayer& layer, std::uint32_t v,
                                              const std::vector<std::pair<std::uint32_t, std::uint32_t>>& constraints,
                                              bool bias, SortBuffers& buffers);

/// One entry per member: the weighted mean order of its in-edge neighbours (computed in 64-bit
/// floats), absent for a member without in-edges.
std::vector<Barycenter> barycenter(const Graph& lg, const std::vector<std::string>& members);

/// Merges entries whose barycenters contradict a constraint edge of `cg`; returns the entries
/// in processing order.
std::vector<ResolvedBaryEntry> resolve_conflicts(const std::vector<Barycenter>& entries, const Graph& cg);

/// Orders the entries by barycenter (ties by index, reversed when `bias`), placing the entries
/// without a barycenter near their original index.
SubgraphResult sort(const std::vector<ResolvedBaryEntry>& entries, bool bias);

/// Orders the children of `v` in the layer graph `lg`, clusters kept together between their
/// border nodes. Nested clusters are handled with an explicit stack, not recursion.
SubgraphResult sort_subgraph(const Graph& lg, const std::string& v, const Graph& cg, bool bias);

}  // namespace orvex::layout::order
