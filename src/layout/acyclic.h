// Cycle breaking: ranking needs a graph without directed cycles. run() finds the edges that close
// a cycle along a depth-first search and turns each around under a fresh "rev" name, marking it
// reversed and remembering its own name; undo() puts every turned edge back.
#pragma once

#include "layout/records.h"

namespace orvex::layout::acyclic {

/// Turns the feedback edges of `g` in place. The option cycle_breaker "greedy" selects the same
/// depth-first method: it is the one method this library provides, and leaving a cycle in place
/// would break ranking.
void run(Graph& g);

/// Restores every turned edge in its own direction and under its own name.
void undo(Graph& g);

}  // namespace orvex::layout::acyclic
