// The run list: stored runs by an OptimizerQuery, most recently written first, decoded from their
// payload_json (the other columns only filter and order), and the display label of each
// algorithm. Every filter text is bound as a parameter; the search keeps SQL LIKE's meaning, so
// "%" and "_" inside it are wildcards. Row functions on the caller's connection.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "optimizers/runs/models.h"
#include "storage/sqlite.h"

namespace orvex::optimizers {

/// The runs the query selects, in row order. A payload among them that does not read fails the
/// whole listing under "decode optimizer run".
std::vector<OptimizerRunRecord> list_runs(storage::Connection& conn, const OptimizerQuery& query);

/// "GEPA", "VASK" (ro-ro), "SFT", "Eval", "DAG" ("dag" and "dag.*"), else "Optimizer"; compared
/// byte for byte.
std::string algorithm_label(std::string_view algorithm_id);

}  // namespace orvex::optimizers
