// The network simplex ranking (Gansner et al.): starting from a feasible ranking with a spanning
// tree of tight edges, exchanges tree edges until the weighted total edge length
// Σ weight × (rank(head) − rank(tail)) can no longer be lowered. Writes only the nodes' ranks.
//
// The step functions below work on graph records (the tree and the simplified working graph);
// network_simplex() runs the same steps on a numbered copy of the working graph, which gives the
// same ranks far faster: an exchange updates only what it changes (the ranks of the side it cuts
// off, the numbering below the entering edge's common ancestor and the cut values on the cycle
// the entering edge closes), and the entering edge is searched among the arcs at the smaller
// side of the cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "layout/records.h"

namespace orvex::layout::rank {

/// Ranks `g` (acyclic, connected). In a compound graph only the nodes without children are
/// ranked: the network is built straight from the graph, with no flat copy. The number of exchanges is capped (see
/// network_simplex_exchange_limit); when the cap is reached the ranks reached so far, which are
/// feasible, are kept.
void network_simplex(Graph& g);

/// An arc of a numbered network: value(w) − value(v) ≥ min_length, at cost weight × (value(w) − value(v)).
struct SimplexArc {
  int v;
  int w;
  float weight;
  std::int32_t min_length;
};

/// Lowers the weighted total length of the arcs of a numbered network whose nodes stand at
/// `values` (which must meet every arc's minimum length); the values reached, still feasible,
/// are written back. Stops after `max_exchanges` exchanges, or at the first exchange that finds
/// `max_visits` node visits done. The starting tree is grown in one pass from the given values.
/// An exchange keeps only parent links: it walks both sides of the leaving arc at once until the
/// smaller is done, searches that side for the entering arc (a tight one ends the search), moves
/// it to make that arc tight and turns the parent links on one path, so it visits about twice
/// the smaller side plus the cycle the entering arc closes. False, with `values` untouched,
/// when the network is not connected. The arcs are taken by value and freed once numbered.
bool network_simplex(std::vector<SimplexArc> arcs, std::vector<std::int32_t>& values, std::size_t max_exchanges,
                     std::size_t max_visits = SIZE_MAX);

/// The same with an explicit cap on the number of exchanges.
void network_simplex(Graph& g, std::size_t max_exchanges);

/// The greatest number of exchanges one run makes on a working graph of this size.
std::size_t network_simplex_exchange_limit(std::size_t nodes, std::size_t edges);

/// Numbers the tree in post-order from `root` (the first node when absent): lim, low, parent.
void init_low_lim_values(Graph& tree, const std::optional<std::string>& root = std::nullopt);

/// Writes the cut value of every tree edge, from the weights of the working graph `g`.
void init_cut_values(Graph& tree, const Graph& g);

/// The tree edge with the most negative cut value (the first in the tree's edge order on ties).
/// Taking the most negative one rather than the first negative one leaves far fewer exchanges:
/// on graphs with many zero-weight edges (the nesting edges of subgraphs) the first-negative rule
/// pivots in place for tens of thousands of exchanges without lowering the total.
std::optional<Edge> leave_edge(const Graph& tree);

/// The edge of `g` that enters the tree in place of the leaving tree edge `e`: among the edges
/// crossing the cut in the right direction, the one with the smallest slack (the first in `g`'s
/// edge order on ties).
std::optional<Edge> enter_edge(const Graph& tree, const Graph& g, const Edge& e);

/// Replaces `leaving` by `entering` in the tree, renumbers it, recomputes the cut values and
/// the ranks of `g` so that every tree edge is tight again.
void exchange_edges(Graph& tree, Graph& g, const Edge& leaving, const Edge& entering);

}  // namespace orvex::layout::rank
