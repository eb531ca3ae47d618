// Long-edge normalization: ordering and positioning work on edges between neighbouring ranks
// only, so run() replaces every edge that spans several ranks by a chain of dummy nodes, one per
// rank in between; the dummy on the edge's label rank takes the label's size. After positioning,
// undo() removes the chains again and turns the dummies' positions into the edge's points and
// the label's position.
#pragma once

#include "layout/records.h"

namespace orvex::layout::normalize {

/// Splits long edges into chains of "_d" dummies and lists each chain's first dummy in the
/// graph's dummy_chains. Every edge's points become an empty list.
void run(Graph& g);

/// Replaces every chain by the edge it stands for, with one point per dummy.
void undo(Graph& g);

}  // namespace orvex::layout::normalize
