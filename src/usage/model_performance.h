// Local model performance from the usage records, two read-only views for the page: the
// per-request throughput samples of one session (the transcript groups them by user turn) and
// per-model throughput summaries over all sessions. Each is one query and one pass over its
// rows on a fresh connection; nothing here writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/database.h"
#include "usage/usage_record.h"

namespace orvex::usage {

/// One request measurement of a session.
struct ModelPerformanceTurnSample {
  std::optional<std::string> run_id;
  MeasurementKind measurement_kind = MeasurementKind::ObservedStream;
  std::int64_t started_at_ms = 0;
  std::int64_t completed_at_ms = 0;
  double output_tps = 0;  ///< the observed output throughput, tokens per second
};

/// The throughput of one (provider, model, measurement kind) group of completed requests.
struct ModelPerformanceSummary {
  std::string provider;
  std::string model_id;
  MeasurementKind measurement_kind = MeasurementKind::ObservedStream;
  std::uint64_t sample_count = 0;
  std::optional<double> tps_p50;
  std::optional<double> tps_p95;
  std::optional<double> ttft_p50_ms;
  std::string last_observed_at;  ///< RFC 3339 of the latest completion
};

/// camelCase keys in declaration order ("runId" null when absent).
void to_json(nlohmann::ordered_json& j, const ModelPerformanceTurnSample& s);
void to_json(nlohmann::ordered_json& j, const ModelPerformanceSummary& s);

/// The session's requests with output and a finite positive observed throughput, ascending by
/// start and then completion time; failed and interrupted requests included.
std::vector<ModelPerformanceTurnSample> turn_samples(storage::Connection& conn, const std::string& session_id);

/// One summary per group of completed requests with output that has at least one throughput
/// sample (observed, else end-to-end), ordered by provider, model id and kind.
std::vector<ModelPerformanceSummary> summaries(storage::Connection& conn);

/// A millisecond time as RFC 3339 ("+00:00", three fraction digits unless whole seconds);
/// the Unix epoch for a time no calendar date holds.
std::string rfc3339_of_millis(std::int64_t millis);

class ModelPerformanceRepository {
 public:
  explicit ModelPerformanceRepository(storage::Database database) : database_(std::move(database)) {}
  std::vector<ModelPerformanceTurnSample> turn_samples(const std::string& session_id) const;

 private:
  storage::Database database_;
};

/// The model_performance_turn_samples command's operation: the session's samples through a
/// ModelPerformanceRepository on `database`.
std::vector<ModelPerformanceTurnSample> model_performance_turn_samples(const storage::Database& database,
                                                                       const std::string& session_id);
/// The model_performance_summary command's operation: summaries on a fresh connection.
std::vector<ModelPerformanceSummary> model_performance_summary(const storage::Database& database);

}  // namespace orvex::usage
