/*
 * Reads throughput and latency figures from the usage_records table in two forms. turn_samples
 * lists the single requests of one session in time order, while summaries gathers completed
 * requests into groups and reduces each group to percentiles. The public functions run these
 * queries through Database::run, and the to_json overloads give the rows their page keys. Both
 * paths pass figures through usable_sample before they count, so that test decides what reaches a
 * transcript or a percentile.
 */
#include "usage/model_performance.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "core/json.h"
#include "core/time.h"
#include "storage/columns.h"
#include "usage/percentile.h"

namespace orvex::usage {
namespace {

using storage::strict_column;
using OptReal = std::optional<double>;

// What is collected for one group while the rows are read. The two lists are filled independently
// and can differ in length, so their entries must not be paired by index.
struct Aggregate {
  std::vector<double> tps_samples;
  std::vector<double> ttft_samples;
  std::int64_t last_completed_at_ms = 0;
};

}  // namespace

void to_json(nlohmann::ordered_json& j, const ModelPerformanceTurnSample& s) {
  // or_null writes a missing value as an explicit null, so the key is present in each object.
  j = nlohmann::ordered_json::object();
  j["runId"] = json::or_null(s.run_id);
  j["measurementKind"] = s.measurement_kind;
  j["startedAtMs"] = s.started_at_ms;
  j["completedAtMs"] = s.completed_at_ms;
  j["outputTps"] = s.output_tps;
}

void to_json(nlohmann::ordered_json& j, const ModelPerformanceSummary& s) {
  j = nlohmann::ordered_json::object();
  j["provider"] = s.provider;
  j["modelId"] = s.model_id;
  j["measurementKind"] = s.measurement_kind;
  j["sampleCount"] = s.sample_count;
  j["tpsP50"] = json::or_null(s.tps_p50);
  j["tpsP95"] = json::or_null(s.tps_p95);
  j["ttftP50Ms"] = json::or_null(s.ttft_p50_ms);
  j["lastObservedAt"] = s.last_observed_at;
}

std::vector<ModelPerformanceTurnSample> turn_samples(storage::Connection& conn, const std::string& session_id) {
  // There is no condition on status here, unlike in summaries: a request that did not complete
  // still counts if it has output tokens and an observed speed. Column numbers in the loop follow
  // the order of this SELECT, counted from 0.
  storage::Statement stmt = conn.prepare(
      "SELECT run_id,measurement_kind,started_at_ms,completed_at_ms,observed_output_tps\n"
      "         FROM usage_records\n"
      "         WHERE session_id=?1 AND output_tokens IS NOT NULL AND output_tokens>0\n"
      "           AND observed_output_tps IS NOT NULL AND observed_output_tps>0\n"
      "         ORDER BY started_at_ms,completed_at_ms");
  stmt.bind(1, session_id);
  std::vector<ModelPerformanceTurnSample> samples;
  while (stmt.step()) {
    ModelPerformanceTurnSample s;
    s.measurement_kind = parse_measurement_kind(strict_column<std::string>(stmt, 1));
    s.run_id = strict_column<std::optional<std::string>>(stmt, 0);
    s.started_at_ms = strict_column<std::int64_t>(stmt, 2);
    s.completed_at_ms = strict_column<std::int64_t>(stmt, 3);
    OptReal tps = strict_column<OptReal>(stmt, 4);
    // The query has already dropped missing and non-positive speeds; usable_sample is a further
    // test on the value, and a row that fails it is left out without an error.
    if (!tps || !usable_sample(*tps)) continue;
    s.output_tps = *tps;
    samples.push_back(std::move(s));
  }
  return samples;
}

std::vector<ModelPerformanceSummary> summaries(storage::Connection& conn) {
  storage::Statement stmt = conn.prepare(
      "SELECT provider,model_id,measurement_kind,completed_at_ms,ttft_ms,observed_output_tps,end_to_end_output_tps "
      "FROM usage_records WHERE status='completed' AND output_tokens IS NOT NULL AND output_tokens>0 "
      "ORDER BY completed_at_ms");
  // Ordered by provider and model id (bytes), then by the kind's declaration order.
  std::map<std::tuple<std::string, std::string, MeasurementKind>, Aggregate> groups;
  while (stmt.step()) {
    // strict_column and parse_measurement_kind run before any grouping, so a row that makes one of
    // them throw ends the whole summary and is not skipped.
    auto key = std::make_tuple(strict_column<std::string>(stmt, 0), strict_column<std::string>(stmt, 1),
                               parse_measurement_kind(strict_column<std::string>(stmt, 2)));
    std::int64_t completed = strict_column<std::int64_t>(stmt, 3);
    OptReal ttft = strict_column<OptReal>(stmt, 4);
    OptReal observed = strict_column<OptReal>(stmt, 5);
    OptReal end_to_end = strict_column<OptReal>(stmt, 6);
    Aggregate& group = groups[std::move(key)];
    // Updated for each row of the group, even one without a usable speed, so the last observation
    // can be later than the newest sample counted.
    group.last_completed_at_ms = std::max(group.last_completed_at_ms, completed);
    if (ttft && usable_sample(*ttft)) group.ttft_samples.push_back(*ttft);
    // A present observed figure decides, even when it is unusable.
    OptReal tps = observed ? observed : end_to_end;
    // With observed 0 and end-to-end 12 the row adds no speed; with observed absent and end-to-end
    // 12 it adds 12.
    if (tps && usable_sample(*tps)) group.tps_samples.push_back(*tps);
  }
  std::vector<ModelPerformanceSummary> out;
  for (auto& [key, group] : groups) {
    // A group that gathered only first-token times gives no summary at all.
    if (group.tps_samples.empty()) continue;
    ModelPerformanceSummary s;
    std::tie(s.provider, s.model_id, s.measurement_kind) = key;
    // Counts usable speeds, not rows: five requests of which two have no usable speed give 3. The
    // first-token percentile may rest on a different number of samples.
    s.sample_count = group.tps_samples.size();
    s.tps_p50 = percentile(group.tps_samples, 0.5);
    s.tps_p95 = percentile(group.tps_samples, 0.95);
    // Unlike the speeds, this list can be empty here.
    s.ttft_p50_ms = percentile(group.ttft_samples, 0.5);
    s.last_observed_at = rfc3339_of_millis(group.last_completed_at_ms);
    out.push_back(std::move(s));
  }
  return out;
}

std::string rfc3339_of_millis(std::int64_t millis) {
  // A time that cannot be formatted is shown as the start of 1970, so the caller always gets a
  // timestamp text.
  return time::format_rfc3339_millis(millis).value_or("1970-01-01T00:00:00+00:00");
}

std::vector<ModelPerformanceTurnSample> ModelPerformanceRepository::turn_samples(const std::string& session_id) const {
  // The usage:: qualifier is required: inside this member function the plain name turn_samples
  // would find the member itself, not the free function that takes a connection.
  return database_.run([session_id](storage::Connection& conn) { return usage::turn_samples(conn, session_id); });
}

std::vector<ModelPerformanceTurnSample> model_performance_turn_samples(const storage::Database& database,
                                                                       const std::string& session_id) {
  return ModelPerformanceRepository(database).turn_samples(session_id);
}

std::vector<ModelPerformanceSummary> model_performance_summary(const storage::Database& database) {
  return database.run([](storage::Connection& conn) { return summaries(conn); });
}

}  // namespace orvex::usage
