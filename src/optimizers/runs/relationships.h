// The typed edges between optimizer runs and the objects around them (the conversation a run was
// started from, the live visual that shows it), in optimizer_relationships. Edges are written
// only inside the transaction that writes the run they describe, and never changed afterwards.
// Row functions on the caller's connection; a Connection belongs to one thread.
#pragma once

#include <string_view>
#include <vector>

#include "optimizers/runs/models.h"
#include "storage/sqlite.h"

namespace orvex::optimizers {

/// Writes the edge; an edge with the same two kinds, two ids and name already stored is left as
/// it is (its first metadata and creation time stay). Database errors are thrown unchanged.
void insert_relationship(storage::Connection& conn, const OptimizerRelationship& edge);

/// Every edge whose from id or to id is `id` (the kinds are not compared), oldest first. Stored
/// metadata that is not JSON reads as an empty object.
std::vector<OptimizerRelationship> load_relationships(storage::Connection& conn, std::string_view id);

}  // namespace orvex::optimizers
