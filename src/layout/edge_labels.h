// Edge labels take room in the layered drawing, and self edges (loops) cannot take part in
// ranking and ordering. These steps, called at fixed places of the pipeline (layout/layout.h),
// give labels a rank of their own, park loops on their node and bring them back as six-point
// routes beside it, move side labels off their edge and turn the points of turned edges around.
#pragma once

#include "layout/records.h"

namespace orvex::layout {

/// Halves the rank separation (25 when absent), doubles every minimum length and widens labels
/// that sit beside their edge by their offset (along the ranks' cross axis).
void make_space_for_edge_labels(Graph& g);

/// Takes every self edge out of the graph and appends it, with its label, to its node's
/// self_edges.
void remove_self_edges(Graph& g);

/// Adds an "edge-proxy" dummy on the middle rank of every edge whose label has a size; for an
/// edge drawn from or to a subgraph's frame, on the middle rank between that frame's border and
/// the far end (util::cluster_end_span) when there is one.
void inject_edge_label_proxies(Graph& g);

/// Records each proxy's rank as its edge's label_rank and removes the proxies.
void remove_edge_label_proxies(Graph& g);

/// Fixes every node's order and puts one "selfedge" dummy per parked loop right after its node.
void insert_self_edges(Graph& g);

/// Turns each "selfedge" dummy into the six points of its loop and restores the loop.
void position_self_edges(Graph& g);

/// Moves labels set to the left or right of their edge away from it and takes back the width
/// added for them. Only placed labels move: those with a label rank or a non-zero x.
void fixup_edge_label_coords(Graph& g);

/// Reverses the points of every edge that cycle breaking turned around.
void reverse_points_for_reversed_edges(Graph& g);

}  // namespace orvex::layout
