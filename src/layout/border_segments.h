// Preparing clusters for ordering and positioning. parent_dummy_chains() puts every dummy of a
// split long edge into the cluster it has to sit in at its rank, so that an edge leaving or
// entering a cluster runs inside it while at the cluster's ranks (except for the label of an
// edge drawn from or to the cluster's frame, which stays outside). add_border_segments() gives
// every cluster a left and a right border node on each rank it spans, chained from rank to rank;
// ordering keeps the members between them and the final geometry takes the box from them.
#pragma once

#include "layout/records.h"

namespace orvex::layout {

/// Re-parents the dummies of every chain listed in dummy_chains along the cluster path of its
/// edge; the label of an edge with ClusterEnds stays outside the clusters named there.
void parent_dummy_chains(Graph& g);

/// Adds "_bl" and "_br" border nodes on every rank from min_rank to max_rank of each cluster.
void add_border_segments(Graph& g);

}  // namespace orvex::layout
