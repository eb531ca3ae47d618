// Edge routes that keep to their lanes. Positioning gives a long edge one point per rank it
// crosses, each in a lane beside that rank's boxes; a curve drawn through those points alone cuts
// the corners of the boxes next to the lane, since the boxes of a rank are taller than a point.
// keep_lanes() makes every route run straight down its lane through the whole height of each
// rank it crosses (a rank's height takes in its edge labels) and turn only in the gaps between
// ranks, where there are no boxes. It runs on the layout graph (working coordinates, ranks top to
// bottom) after the chains are undone.
#pragma once

#include "layout/records.h"

namespace orvex::layout {

/// Rewrites the points of every edge so that any curve that stays in the convex hull of each four
/// consecutive points (a uniform cubic B-spline, for one) stays out of the boxes of the nodes
/// other than the edge's ends:
/// - a long edge (one point per rank in between) gets, for each crossed rank, its lane's x at
///   the top and the bottom of the rank's band, and in each gap where its lane moves sideways a
///   run straight down, across on a track of its own (runs across that overlap in one gap never
///   share a track) and straight down again; it leaves its tail and enters its head straight down
///   from and to the middle of their boxes' bottom and top sides;
/// - an edge between neighbouring ranks keeps no points (a straight line) when that line
///   leaves and enters its boxes within their ranks' bands; otherwise it gets the same
///   straight exit and entry with its turn in the gap.
/// Self edges and edges whose points do not match their ranks are left as they are.
void keep_lanes(Graph& g);

}  // namespace orvex::layout
