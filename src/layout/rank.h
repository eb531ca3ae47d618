// Ranking: gives every node of an acyclic, connected, flat layout graph an integer rank so that
// each edge runs from a lower to a higher rank by at least its minimum length. The method is
// chosen by the graph option `ranker`: longest path, longest path tightened into a feasible tree,
// or the network simplex (the default, layout/network_simplex.h).
#pragma once

#include <cstdint>

#include "layout/records.h"

namespace orvex::layout::rank {

/// Ranks `g` by the method its `ranker` names; an unrecognised text ranks nothing. In a compound
/// graph the nodes without children are ranked and the subgraph nodes are left as they are.
void rank(Graph& g);

/// An edge's minimum length as ranking uses it: rounded, halves away from zero.
std::int32_t rounded_min_length(const GraphEdge& label);

/// Sinks get 0, every other node the greatest rank its out-edges allow. Walks with an explicit
/// stack, so long paths cannot exhaust the call stack.
void longest_path(Graph& g);

/// rank(head) − rank(tail) − minimum length of the edge `e`.
std::int32_t slack(const Graph& g, const Edge& e);

/// Shifts the ranks of `g` until a spanning tree of tight edges exists and returns that tree
/// (undirected, default labels). When the graph is not connected the tree spans the part that
/// the first node reaches through edges.
Graph feasible_tree(Graph& g);

}  // namespace orvex::layout::rank
