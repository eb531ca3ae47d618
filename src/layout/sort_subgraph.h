// Reordering one rank of a layer graph: a barycenter for every member from the positions of its
// neighbours on the adjacent, already ordered rank; a recursive sort inside each cluster so that
// its members stay together between its border nodes; and the left-to-right constraints between
// sibling clusters gathered so far in the sweep. Barycenters and weights are 32-bit floats.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "layout/records.h"

namespace orvex::layout::order {

struct Barycenter {
  std::string v;
  std::optional<float> barycenter;
  std::optional<float> weight;  ///< total weight of v's in-edges
};

struct ResolvedBaryEntry {
  std::vector<std::string> nodes;
  std::optional<float> barycenter;
  std::optional<float> weight;
  std::size_t index = 0;
};

struct SubgraphResult {
  std::vector<std::string> nodes;  ///< the new left-to-right order
  std::optional<float> barycenter;
  std::optional<float> weight;
};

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
