// Utilities shared by the layout steps: naming and inserting dummy nodes, shifting and
// compacting ranks, the nodes of each rank in their order, the flat copy of the layout graph that
// ranking and positioning work on and the transfer of its results back, the merging of parallel
// edges, and a split of a list by a test. None of them reports an error.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "layout/records.h"

namespace orvex::layout::util {

/// The process-wide counter behind every generated name of the layout (dummy nodes, turned
/// edges, layer roots). It starts at 0 and is never reset.
std::atomic<std::uint64_t>& unique_starter();

/// Draws the next number: adds 1 atomically and returns the new value (the first draw gives 1).
std::uint64_t next_unique();

/// Adds a node named `prefix` + a fresh number (drawing again while the name is taken), with
/// `label` whose `dummy` is set to `kind`. Returns the name.
std::string add_dummy_node(Graph& g, const std::string& kind, GraphNode label, const std::string& prefix);

/// The two nodes an edge drawn from or to subgraph frames (ClusterEnds) is ranked between: the
/// bottom border of the subgraph it leaves at its tail, else its tail, and the top border of the
/// one it enters at its head, else its head. Nothing for an edge without such a subgraph or whose
/// subgraphs have no borders (before the nesting graph, or without members).
std::optional<std::pair<std::string, std::string>> cluster_end_span(const Graph& g, const Edge& e,
                                                                    const GraphEdge& label);

/// Adds a "border" dummy of size 0 with the given rank and order (each only when given).
std::string add_border_node(Graph& g, const std::string& prefix, std::optional<std::int32_t> rank = std::nullopt,
                            std::optional<std::size_t> order = std::nullopt);

/// Shifts every present rank so that the smallest (an absent rank counting as 0) becomes 0.
void normalize_ranks(Graph& g);

/// Closes empty ranks that are not multiples of the graph's node_rank_factor; does nothing when
/// the factor is absent or below 1. A node without a rank is placed as rank 0 but keeps none.
void remove_empty_ranks(Graph& g);

/// Closes every rank that no node and no edge label (label_rank) occupies, once ranks are final
/// and the label proxies gone, so that no dummy node is made for a rank that holds nothing but
/// dummies. Ranks, subgraph rank spans and label ranks move up; the graph's rank_gaps records how
/// many ranks were closed above each rank, so that the drawing keeps their separations.
void close_empty_ranks(Graph& g);

/// Merges consecutive ranks that nothing needs apart, once ranks are closed: a subgraph's border
/// ranks, label ranks and at most one rank of real nodes become one rank whenever no edge, label
/// or subgraph needs one of them above another, so that the edges crossing them get one dummy
/// instead of one for each. Each merged rank is kept in rank_gaps as a closed rank, so that the
/// drawing keeps its separations.
void merge_ranks(Graph& g);

/// Gives every edge a point where its route crosses a closed rank (closed_rank_ys), on the
/// route as it runs, so that routes keep the points they had when such ranks held dummies; the
/// route's shape stays as it was.
void add_closed_rank_points(Graph& g);

/// The greatest rank among nodes that have one; 0 when none has.
std::int32_t max_rank(const Graph& g);

/// For each rank 0..max_rank, the node names of that rank by ascending order. Of two nodes with
/// the same rank and order only the later in node order is listed; nodes without a rank, or with
/// a rank outside 0..max_rank, are left out.
std::vector<std::vector<std::string>> build_layer_matrix(const Graph& g);

/// A directed, flat multigraph with the leaf nodes and every edge of `g`.
Graph as_non_compound_graph(const Graph& g);

/// Writes the labels of the leaf nodes and of the edges of `source` into `target`.
void transfer_node_edge_labels(const Graph& source, Graph& target);

/// A simple directed graph with one edge per ordered pair of nodes: weights summed, minimum
/// lengths the greatest (never below 1), other edge fields at their defaults.
Graph simplify(const Graph& g);

template <class T>
struct PartitionResponse {
  std::vector<T> lhs;  ///< entries for which the test holds, in input order
  std::vector<T> rhs;  ///< the others, in input order
};

template <class T, class F>
PartitionResponse<T> partition(const std::vector<T>& entries, F test) {
  PartitionResponse<T> out;
  for (const T& entry : entries) (test(entry) ? out.lhs : out.rhs).push_back(entry);
  return out;
}

}  // namespace orvex::layout::util
