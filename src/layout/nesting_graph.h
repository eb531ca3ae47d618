// The nesting graph lets clusters take part in ranking: each cluster gets a top and a bottom
// border node, weighted edges hold its members between them, and one nesting root joined to
// everything keeps the graph connected and every cluster vertically compact. An edge drawn from
// or to a cluster's frame (ClusterEnds) gets a nesting edge that ranks its far end beyond the
// cluster's border. cleanup() removes the root and the nesting edges again; the border nodes stay
// for the later steps.
#pragma once

#include "layout/records.h"

namespace orvex::layout::nesting_graph {

/// Adds the nesting root, the border nodes and the nesting edges (those of cluster ends only where
/// they close no cycle); scales every existing edge's minimum length by the node separation and
/// records it as node_rank_factor.
void run(Graph& g);

/// Removes the nesting root (with its edges) and every edge marked as a nesting edge.
void cleanup(Graph& g);

}  // namespace orvex::layout::nesting_graph
