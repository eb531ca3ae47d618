/*
 * Reads trace rows into TraceRecord values and writes records and table counts as JSON. Both
 * readers share one column list and one row decoder, trace_from_row. The JSON is built as
 * ordered_json, so keys appear in the order they are assigned.
 */
#include "data/traces.h"

#include <cmath>

#include "core/digest.h"
#include "core/json.h"
#include "data/columns.h"

namespace orvex::data {

namespace {

// trace_from_row reads these columns by position, so a column added or moved here must be matched
// there.
constexpr std::string_view kSelectTraces =
    "SELECT id,digest,title,source,container_id,session_id,run_id,reward,metrics_json,path,metadata_json,"
    "created_at FROM traces";

}  // namespace

void to_json(nlohmann::ordered_json& j, const TraceRecord& r) {
  j = nlohmann::ordered_json::object();
  j["id"] = r.id;
  j["digest"] = r.digest;
  j["title"] = r.title;
  j["source"] = r.source;
  j["containerId"] = json::or_null(r.container_id);
  j["sessionId"] = json::or_null(r.session_id);
  j["runId"] = json::or_null(r.run_id);
  // JSON has no NaN or infinity, so a reward that is not finite becomes null, like an absent one.
  j["reward"] = r.reward && std::isfinite(*r.reward) ? nlohmann::ordered_json(*r.reward) : nullptr;
  j["metrics"] = json::to_document(r.metrics);
  j["path"] = json::or_null(r.path);
  j["metadata"] = json::to_document(r.metadata);
  j["createdAt"] = r.created_at;
}

void to_json(nlohmann::ordered_json& j, const DataCounts& c) {
  j = nlohmann::ordered_json::object();
  j["containers"] = c.containers;
  j["traces"] = c.traces;
  j["usage"] = c.usage;
}

// The statement must stand on a row, after a step() that returned true.
TraceRecord trace_from_row(const storage::Statement& row) {
  TraceRecord r;
  r.id = text_column(row, 0);
  r.digest = text_column(row, 1);
  r.title = text_column(row, 2);
  r.source = text_column(row, 3);
  r.container_id = optional_text_column(row, 4);
  r.session_id = optional_text_column(row, 5);
  r.run_id = optional_text_column(row, 6);
  r.reward = optional_real_column(row, 7);
  r.metrics = read_json_column(row, 8);
  r.path = optional_text_column(row, 9);
  r.metadata = read_json_column(row, 10);
  r.created_at = text_column(row, 11);
  return r;
}

std::vector<TraceRecord> list_traces(storage::Connection& conn) {
  // The id settles the order of traces with the same created_at.
  storage::Statement stmt = conn.prepare(std::string(kSelectTraces) + " ORDER BY created_at DESC, id");
  std::vector<TraceRecord> out;
  while (stmt.step()) out.push_back(trace_from_row(stmt));
  return out;
}

std::optional<TraceRecord> load_trace(storage::Connection& conn, std::string_view key) {
  // ?1 appears twice but is bound once, so a single key is tried as id and as digest.
  storage::Statement stmt = conn.prepare(std::string(kSelectTraces) + " WHERE id=?1 OR digest=?1");
  stmt.bind(1, key);
  if (!stmt.step()) return std::nullopt;
  return trace_from_row(stmt);
}

// These are three separate statements, so the counts are sure to describe one moment only inside a
// transaction.
DataCounts count_rows(storage::Connection& conn) {
  DataCounts c;
  c.containers = conn.query_value<std::int64_t>("SELECT COUNT(*) FROM containers");
  c.traces = conn.query_value<std::int64_t>("SELECT COUNT(*) FROM traces");
  c.usage = conn.query_value<std::int64_t>("SELECT COUNT(*) FROM usage_records");
  return c;
}

std::string sha256_qualified(std::string_view bytes) { return sha256_prefixed(bytes); }

}  // namespace orvex::data
