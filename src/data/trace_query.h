// The trace query language. Tool clients search the trace index with a small typed query, never
// with SQL: a query is decoded strictly (unknown keys refused), written back in a canonical form
// used for snapshot digests, and compiled to one parameterised SELECT over trace_index. Column
// names in the statement come only from fixed lists in the compiler; every value taken from the
// query is a bound parameter, so no query text ever becomes SQL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvex::data {

inline constexpr std::string_view kTraceQuerySchema = "orvex.trace-query.v1";
inline constexpr std::string_view kTraceQueryResultSchema = "orvex.trace-query-result.v1";
/// The most rows a query answers with.
inline constexpr std::int64_t kTraceQueryMaxRows = 200;

/// Inclusive bounds on the reward.
struct RangeF64 {
  std::optional<double> gte;
  std::optional<double> lte;
  bool operator==(const RangeF64&) const = default;
};

/// Inclusive bounds on started_at, compared as text.
struct TimeRange {
  std::optional<std::string> after;
  std::optional<std::string> before;
  bool operator==(const TimeRange&) const = default;
};

/// One sort key: a column name of trace_index and a direction, kept with the caller's letters.
struct TraceOrder {
  std::string field;
  std::string direction = "desc";
  bool operator==(const TraceOrder&) const = default;
};

/// Filters; empty lists and absent values add no condition.
struct TraceWhere {
  std::vector<std::string> trace_digests;
  std::vector<std::string> model;
  std::vector<std::string> provider;
  std::vector<std::string> harness;
  std::vector<std::string> benchmark;
  std::vector<std::string> task_id;
  std::vector<std::string> lifecycle_status;
  std::vector<std::string> capture_status;
  std::optional<bool> has_evidence;
  std::optional<bool> has_media;
  std::optional<RangeF64> reward;
  std::optional<TimeRange> started;
  bool operator==(const TraceWhere&) const = default;
};

/// A value bound to a statement placeholder.
using SqlValue = std::variant<std::string, std::int64_t, double>;

/// A compiled query: the statement, its values in placeholder order, and the effective limit.
struct CompiledQuery {
  std::string sql;
  std::vector<SqlValue> params;
  std::int64_t limit = kTraceQueryMaxRows;
  bool operator==(const CompiledQuery&) const = default;
};

struct TraceQuery {
  std::optional<std::string> text;
  std::optional<TraceWhere> where;
  std::vector<TraceOrder> order_by;
  std::optional<std::int64_t> limit;

  /// Validates and compiles. Fails with "text search is limited to 200 characters",
  /// "`{field}` is not an orderable trace field" or "`{direction}` is not a sort direction",
  /// checked in that order (each sort key's field before its direction).
  CompiledQuery compile() const;

  /// The canonical written form: null members, empty lists and an empty orderBy left out,
  /// values as read (text untrimmed, direction with the caller's letters, limit unclamped),
  /// reward bounds as floating-point numbers, keys sorted at every level.
  nlohmann::json written_form() const;

  /// The limit after the clamp to 1..200 (200 when absent).
  std::int64_t effective_limit() const;

  bool operator==(const TraceQuery&) const = default;
};

/// Decodes a query from a JSON value (each record as an object or a positional array). Any
/// decoding fault fails with "query rejected", the decoder's message kept as the cause.
TraceQuery parse_query(const nlohmann::json& value);

/// "sha256:" + hex SHA-256 over the result schema id, the written form as canonical JSON, and
/// each result id preceded by one zero byte.
std::string result_digest(const nlohmann::json& written_form, const std::vector<std::string>& result_ids);

/// "trace_query_" followed by the first 32 characters of the digest without its "sha256:".
std::string snapshot_id(std::string_view result_digest);

}  // namespace orvex::data
