#include "data/data_store.h"

#include "core/error.h"

namespace orvex::data {

DataStore::DataStore(std::filesystem::path content_root, storage::Database database)
    : content_root_(std::move(content_root)), database_(std::move(database)) {}

std::vector<TraceRecord> DataStore::list_traces() const {
  return database_.run([](storage::Connection& conn) { return data::list_traces(conn); });
}

TraceRecord DataStore::get_trace(std::string_view key) const {
  std::optional<TraceRecord> found =
      database_.run([key](storage::Connection& conn) { return load_trace(conn, key); });
  if (!found) throw Error("trace not found: " + std::string(key));
  return std::move(*found);
}

DataCounts DataStore::counts() const {
  return database_.run([](storage::Connection& conn) { return count_rows(conn); });
}

std::vector<UsageEntry> DataStore::list_usage(std::int64_t limit) const {
  return database_.run([limit](storage::Connection& conn) { return data::list_usage(conn, limit); });
}

QuerySnapshot DataStore::query_traces(const TraceQuery& query, std::string queried_at) const {
  CompiledQuery compiled = query.compile();
  TraceQueryRows rows = database_.run([&](storage::Connection& conn) { return run_trace_query(conn, compiled); });
  QuerySnapshot snapshot = build_snapshot(query, std::move(rows), std::move(queried_at));
  database_.run([&](storage::Connection& conn) { insert_query_snapshot(conn, snapshot); });
  return snapshot;
}

QuerySnapshot DataStore::query_snapshot(std::string_view snapshot_id) const {
  return database_.run([snapshot_id](storage::Connection& conn) { return load_query_snapshot(conn, snapshot_id); });
}

}  // namespace orvex::data
