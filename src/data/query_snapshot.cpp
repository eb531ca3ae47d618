/*
 * Runs a compiled trace query and turns its answer into a record that can be stored and read back.
 * The rows come out of run_trace_query together with their digests, build_snapshot derives the
 * digest and id from the written query and those ids, and insert_query_snapshot and
 * load_query_snapshot move the result to and from the query_snapshots table. The row values and
 * the query time stay out of the digest, so a repeated answer with the same ids keeps the rows and
 * time stored first.
 */
#include "data/query_snapshot.h"

#include "core/error.h"
#include "core/json.h"
#include "data/columns.h"

namespace orvex::data {

namespace {


// Columns are read by position, so this order must match the select list of the compiled query.
// The digest, the three counts and the two flags go through the non-optional readers; the other
// columns turn into JSON null when they hold no value.
nlohmann::json row_object(const storage::Statement& row) {
  nlohmann::json out = nlohmann::json::object();
  out["traceDigest"] = text_column(row, 0);
  out["model"] = json::or_null(optional_text_column(row, 1));
  out["provider"] = json::or_null(optional_text_column(row, 2));
  out["benchmark"] = json::or_null(optional_text_column(row, 3));
  out["taskId"] = json::or_null(optional_text_column(row, 4));
  out["lifecycleStatus"] = json::or_null(optional_text_column(row, 5));
  out["captureStatus"] = json::or_null(optional_text_column(row, 6));
  out["reward"] = json::or_null(optional_real_column(row, 7));
  out["costUsd"] = json::or_null(optional_real_column(row, 8));
  out["eventCount"] = integer_column(row, 9);
  out["toolCallCount"] = integer_column(row, 10);
  out["errorCount"] = integer_column(row, 11);
  out["durationMs"] = json::or_null(optional_integer_column(row, 12));
  out["startedAt"] = json::or_null(optional_text_column(row, 13));
  out["hasMedia"] = integer_column(row, 14) != 0;
  out["hasEvidence"] = integer_column(row, 15) != 0;
  return out;
}

// std::visit picks the bind overload for the type the value holds.
void bind_value(storage::Statement& stmt, int index, const SqlValue& value) {
  std::visit([&](const auto& v) { stmt.bind(index, v); }, value);
}

}  // namespace

void to_json(nlohmann::json& j, const QuerySnapshot& s) {
  j = nlohmann::json::object();
  j["schemaVersion"] = s.schema_version;
  j["snapshotId"] = s.snapshot_id;
  j["domain"] = s.domain;
  j["querySchemaVersion"] = s.query_schema_version;
  j["queryAst"] = s.query_ast;
  j["resultIds"] = s.result_ids;
  j["resultCount"] = s.result_count;
  j["facets"] = s.facets;
  j["resultDigest"] = s.result_digest;
  j["queriedAt"] = s.queried_at;
  j["truncated"] = s.truncated;
}

TraceQueryRows run_trace_query(storage::Connection& conn, const CompiledQuery& query) {
  storage::Statement stmt = conn.prepare(query.sql);
  // SQLite parameters count from 1, so params[0] fills ?1.
  for (std::size_t i = 0; i < query.params.size(); ++i) bind_value(stmt, static_cast<int>(i + 1), query.params[i]);
  TraceQueryRows out;
  while (stmt.step()) {
    nlohmann::json row = row_object(stmt);
    // The digest is copied out before the row is moved away, and ids[i] stays the digest of
    // rows[i].
    out.ids.push_back(row["traceDigest"].get<std::string>());
    out.rows.push_back(std::move(row));
  }
  return out;
}

QuerySnapshot build_snapshot(const TraceQuery& query, TraceQueryRows rows, std::string queried_at) {
  QuerySnapshot s;
  s.query_ast = query.written_form();
  s.result_digest = result_digest(s.query_ast, rows.ids);
  s.snapshot_id = snapshot_id(s.result_digest);
  s.result_count = static_cast<std::int64_t>(rows.ids.size());
  // With a limit of 100, 100 rows give true and 99 give false. The count is taken above, before
  // the ids are moved out.
  s.truncated = s.result_count >= query.effective_limit();
  s.result_ids = std::move(rows.ids);
  s.facets = {{"rows", std::move(rows.rows)}};
  s.queried_at = std::move(queried_at);
  return s;
}

void insert_query_snapshot(storage::Connection& conn, const QuerySnapshot& s) {
  conn.execute(
      "INSERT OR IGNORE INTO query_snapshots (snapshot_id, domain, query_schema_version, query_ast, result_ids, "
      "result_count, facets, result_digest, queried_at, truncated) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
      s.snapshot_id, s.domain, s.query_schema_version, json::dump_compact(s.query_ast),
      json::dump_compact(nlohmann::json(s.result_ids)), s.result_count, json::dump_compact(s.facets), s.result_digest,
      s.queried_at, s.truncated ? 1 : 0);
}

QuerySnapshot load_query_snapshot(storage::Connection& conn, std::string_view snapshot_id) {
  storage::Statement stmt = conn.prepare(
      "SELECT snapshot_id, domain, query_schema_version, query_ast, result_ids, result_count, facets, "
      "result_digest, queried_at, truncated FROM query_snapshots WHERE snapshot_id = ?1");
  stmt.bind(1, snapshot_id);
  if (!stmt.step()) throw Error("query snapshot not found: " + std::string(snapshot_id));
  // schema_version has no column in the table, so it keeps its default here.
  QuerySnapshot s;
  s.snapshot_id = text_column(stmt, 0);
  s.domain = text_column(stmt, 1);
  s.query_schema_version = text_column(stmt, 2);
  s.query_ast = json::try_parse_value(text_column(stmt, 3)).value_or(nullptr);
  if (auto ids = json::try_parse_value(text_column(stmt, 4)); ids && ids->is_array()) {
    // One entry that is not text drops the whole list: ["a", 3] loads as no ids. result_count
    // comes from its own column and keeps the stored number.
    bool all_text = true;
    for (const auto& id : *ids) all_text = all_text && id.is_string();
    if (all_text) s.result_ids = ids->get<std::vector<std::string>>();
  }
  s.result_count = integer_column(stmt, 5);
  s.facets = json::try_parse_value(text_column(stmt, 6)).value_or(nullptr);
  s.result_digest = text_column(stmt, 7);
  s.queried_at = text_column(stmt, 8);
  s.truncated = integer_column(stmt, 9) != 0;
  return s;
}

}  // namespace orvex::data
