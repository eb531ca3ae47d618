// Trace rows as the page and the tool loopback server see them, and the reads of the traces
// table: every trace newest first, one trace by id or digest, and the sizes of the data
// store's main tables. The functions take an open connection, so they serve both a store
// operation of their own and the trace commit, which reads back what it wrote.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/sqlite.h"

namespace orvex::data {

/// One row of the traces table.
struct TraceRecord {
  std::string id;
  std::string digest;
  std::string title;
  std::string source;
  std::optional<std::string> container_id;
  std::optional<std::string> session_id;
  std::optional<std::string> run_id;
  std::optional<double> reward;
  nlohmann::json metrics;  ///< any JSON value; objects keep their keys sorted
  std::optional<std::string> path;
  nlohmann::json metadata;  ///< any JSON value; objects keep their keys sorted
  std::string created_at;   ///< exactly as stored

  bool operator==(const TraceRecord&) const = default;
};

/// The twelve camelCase keys in declaration order (id, digest, title, source, containerId,
/// sessionId, runId, reward, metrics, path, metadata, createdAt); absent values and a reward
/// that is not finite are null.
void to_json(nlohmann::ordered_json& j, const TraceRecord& r);

/// Row counts of the containers, traces and usage_records tables.
struct DataCounts {
  std::int64_t containers = 0;
  std::int64_t traces = 0;
  std::int64_t usage = 0;

  bool operator==(const DataCounts&) const = default;
};

/// {"containers": n, "traces": n, "usage": n} in that order.
void to_json(nlohmann::ordered_json& j, const DataCounts& c);

/// Maps a row of the twelve traces columns (in TraceRecord order) to a record; the first column
/// that does not read fails the row.
TraceRecord trace_from_row(const storage::Statement& row);

/// Every trace, created_at descending and then id ascending. The first row that fails to map
/// fails the listing.
std::vector<TraceRecord> list_traces(storage::Connection& conn);

/// The trace whose id or digest equals `key` exactly, or nullopt.
std::optional<TraceRecord> load_trace(storage::Connection& conn, std::string_view key);

/// The three counts, read by three statements in turn (not one consistent snapshot).
DataCounts count_rows(storage::Connection& conn);

/// "sha256:" followed by the 64 lowercase hex digits of the SHA-256 of `bytes`.
std::string sha256_qualified(std::string_view bytes);

}  // namespace orvex::data
