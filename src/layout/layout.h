// The entry of the layered graph layout. A caller builds a Graph (layout/records.h) whose nodes
// carry a width and height (clusters: nodes with children in a compound graph) and whose edges
// may carry a label size, calls layout() once, and reads back from the same graph: node centres
// (x, y), cluster sizes, every edge's points and label centre, and the drawing's width and height.
//
// The layout never works on the caller's graph in place: it builds its own layout graph with
// the layout's defaults, runs the fixed sequence of steps on it and copies only the results back.
// One call runs on the caller's thread and shares nothing with other calls but the atomic name
// counter of layout/util.h.
#pragma once

#include "layout/records.h"

namespace orvex::layout {

/// Lays out `graph` and writes the results into it. Reports no error.
void layout(Graph& graph);

/// A directed, compound multigraph copy of `input` with every absent option and edge field
/// filled with the layout's defaults. The copy names the caller's nodes and named edges by their
/// position, so that no name the caller chose can meet one the layout makes.
Graph build_layout_graph(const Graph& input);

/// Runs every step of the layout on the layout graph `g`.
void run_layout(Graph& g);

/// Copies node centres (and cluster sizes), edge points and label centres, and the drawing size
/// from `layout_graph` into `input`.
void update_input_graph(Graph& input, const Graph& layout_graph);

}  // namespace orvex::layout
