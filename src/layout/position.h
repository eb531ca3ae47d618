// Positioning: once ranks and orders are fixed, every leaf node gets its centre. Ranks become
// horizontal bands stacked downwards, each as tall as its tallest node; positions within a rank
// come from the horizontal coordinate assignment (Brandes–Köpf): four extreme alignments of
// blocks, each compacted through a block graph, shifted onto the narrowest and balanced; then
// simplex_x takes the result to the least weighted edge length plus width, or, where it cannot
// run, compact_x shortens the edges that the packed blocks leave slanted and closes empty columns.
// Everything here works top to bottom; layout/coordinate_system.h turns the other directions.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "layout/records.h"

namespace orvex::layout::position {

/// Sets x and y of every leaf node of `g` that belongs to a rank.
void position(Graph& g);

/// Sets y of every leaf node of `g` that belongs to a rank from its rank band. Here and below,
/// subgraph nodes are left out of the layers and the neighbour lists.
void position_y(Graph& g);

using Coords = OrderedMap<std::string, float>;

/// The x coordinate of every leaf node of the layering of `g`; empty when every
/// layer is empty. The graph's `alignment` ("ul", "ur", "dl" or "dr", exactly) selects one
/// alignment instead of balancing the four; a name that matches none gives 0 for every node.
Coords position_x(const Graph& g);

/// Moves the nodes placed at `xs` (the result of position_x for the same graph) sideways to
/// shorten the weighted length of the edges, keeping every layer's order and separations and
/// each subgraph border straight: whole lower parts of the drawing shift against the parts
/// above, then single nodes move towards the median of their neighbours.
Coords compact_x(const Graph& g, const Coords& xs);

/// Moves the nodes placed at `xs` to the least weighted sideways length of the edges, plus the
/// drawing's width weighed once per layer, that keeps every layer's order and separations and
/// each subgraph border straight: a network simplex on an auxiliary graph (one extra node per
/// edge, standing left of both its ends, a separation arc between neighbours in a layer, and two
/// nodes left and right of every layer tied by the width's arc), started from `xs`. Gives `xs`
/// back when the subgraphs cross or the work's bound is reached.
Coords simplex_x(const Graph& g, const Coords& xs);

/// Pairs of nodes whose segments must not be aligned, each stored once under the smaller name.
using Conflicts = OrderedMap<std::string, OrderedSet<std::string>>;

void add_conflict(Conflicts& conflicts, const std::string& v, const std::string& w);
bool has_conflict(const Conflicts& conflicts, const std::string& v, const std::string& w);

/// Non-inner segments that cross an inner segment (an edge between two dummies).
Conflicts find_type_1_conflicts(const Graph& g, const std::vector<std::vector<std::string>>& layering);

/// Inner segments that cross a cluster's border segment.
Conflicts find_type_2_conflicts(const Graph& g, const std::vector<std::vector<std::string>>& layering);

/// The smallest distance between the centres of v and w when v follows w in its layer (of the
/// alignment mirrored left-right when `reverse`).
float sep(const Graph& g, float node_separation, float edge_separation, bool reverse, const std::string& v,
          const std::string& w);

}  // namespace orvex::layout::position
