// Ordering: gives every node its place within its rank (`order`, 0 at the left) so that few
// edges cross between neighbouring ranks. An initial order from a depth-first search is improved
// by sweeps that reorder one rank at a time against its already ordered neighbour rank (see
// layout/sort_subgraph.h); a weighted crossing count decides which layering is kept.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "layout/records.h"

namespace orvex::layout::order {

/// Orders the nodes of `g` (ranked, edges between neighbouring ranks only) in place.
void order(Graph& g);

/// The initial layering: leaf nodes by rank, each rank filled in depth-first order.
std::vector<std::vector<std::string>> init_order(const Graph& g);

/// The layer graph of rank `rank`: its nodes (clusters that span it included), their
/// neighbours through in-edges (`out_edges` false) or out-edges (true), and one weighted edge
/// neighbour → node per pair. Node labels are copied without the records that only later steps
/// read (edge labels and keys of dummies, self edges, per-rank border maps).
Graph build_layer_graph(const Graph& g, std::int32_t rank, bool out_edges);

/// A "_root" name that no node of `g` has.
std::string create_root_node(const Graph& g);

/// The weighted number of crossings between the edges from `north` to `south`.
float two_layer_cross_count(const Graph& g, const std::vector<std::string>& north,
                            const std::vector<std::string>& south);

/// The crossing count of a whole layering (summed over neighbouring layers).
float cross_count(const Graph& g, const std::vector<std::vector<std::string>>& layering);

/// Records in `cg` that sibling clusters met in this order on one rank keep that order.
void add_subgraph_constraints(const Graph& lg, Graph& cg, const std::vector<std::string>& vs);

}  // namespace orvex::layout::order
