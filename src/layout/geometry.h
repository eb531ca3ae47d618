// The final geometry of a layout: cluster rank ranges from their top and bottom border nodes,
// cluster boxes from their border nodes (which are then removed), the translation of the whole
// drawing to its margins with the drawing's size, and the end points of every edge on the boxes
// of its end nodes. All arithmetic is in 32-bit floats.
#pragma once

#include "layout/records.h"

namespace orvex::layout {

/// Gives every cluster min_rank and max_rank from the ranks of its top and bottom border nodes.
void assign_rank_min_max(Graph& g);

/// Sizes every cluster from its border nodes, then removes all "border" dummies.
void remove_border_nodes(Graph& g);

/// Moves the drawing so that its top-left corner lies at the margins and records its width and
/// height. A graph with nothing to draw gets width and height 0 and nothing moves.
void translate_graph(Graph& g);

/// Adds to every edge a first point on its source's box and a last point on its target's box.
void assign_node_intersects(Graph& g);

/// Where the line from the centre of the box (centre x, y, full width and height) towards
/// `point` leaves the box. The centre itself gives the middle of the right side.
GraphEdgePoint intersect_rect(float x, float y, float width, float height, GraphEdgePoint point);

}  // namespace orvex::layout
