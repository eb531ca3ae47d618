// Answers to trace queries. A query is run against trace_index and its answer recorded as a
// content-addressed snapshot: the id derives from the digest of the query's written form and
// the ordered ids of the matching traces, so the same query over the same traces gives the same
// snapshot. Snapshots are written once (INSERT OR IGNORE) and never changed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "data/trace_query.h"
#include "storage/sqlite.h"

namespace orvex::data {

/// One answered query.
struct QuerySnapshot {
  std::string schema_version{kTraceQueryResultSchema};
  std::string snapshot_id;
  std::string domain = "traces";
  std::string query_schema_version{kTraceQuerySchema};
  nlohmann::json query_ast;             ///< the query's written form
  std::vector<std::string> result_ids;  ///< the traceDigest of every row, in row order
  std::int64_t result_count = 0;
  nlohmann::json facets;  ///< {"rows": [...]}
  std::string result_digest;
  std::string queried_at;
  bool truncated = false;

  bool operator==(const QuerySnapshot&) const = default;
};

/// The snapshot as a JSON value (keys sorted): queryAst, facets, resultIds, ... schemaVersion.
void to_json(nlohmann::json& j, const QuerySnapshot& s);

/// The rows of a run: one JSON object per trace_index row, and their trace digests.
struct TraceQueryRows {
  std::vector<nlohmann::json> rows;
  std::vector<std::string> ids;
};

/// Runs the compiled statement, binding its values from position 1. Any unreadable column (a
/// NULL trace_digest, a value of the wrong storage class) fails the whole run.
TraceQueryRows run_trace_query(storage::Connection& conn, const CompiledQuery& query);

/// The snapshot of a run: digest, id, rows as facets, truncated when the rows fill the limit.
QuerySnapshot build_snapshot(const TraceQuery& query, TraceQueryRows rows, std::string queried_at);

/// Stores the snapshot unless a row with its id exists (that row is left as it is).
void insert_query_snapshot(storage::Connection& conn, const QuerySnapshot& snapshot);

/// The stored snapshot; fails with "query snapshot not found: {id}". Damaged JSON reads as
/// null (queryAst, facets) or an empty list (resultIds).
QuerySnapshot load_query_snapshot(storage::Connection& conn, std::string_view snapshot_id);

}  // namespace orvex::data
