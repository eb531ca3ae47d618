// Ranking, ordering and positioning always work top to bottom. adjust() prepares the graph for
// that frame when the ranks run left-right; undo() maps the positions back to the requested
// direction ("tb", "bt", "lr" or "rl"; any other text behaves like "tb").
#pragma once

#include "layout/records.h"

namespace orvex::layout::coordinate_system {

/// For "lr" and "rl": exchanges width and height of every node and edge label.
void adjust(Graph& g);

/// Mirrors the y axis for "bt" and "rl", then exchanges the axes for "lr" and "rl".
void undo(Graph& g);

/// Exchanges width and height of every node and of every edge label.
void swap_width_height(Graph& g);

}  // namespace orvex::layout::coordinate_system
