// The hosted model telemetry snapshot: what the maker's cloud service measured for hosted models
// over a recent window. One GET to the backend's usage API with the user's API key, the answer's
// shape checked and handed on unchanged; nothing is stored or cached, and every call resolves
// its own client, so a changed backend or key takes effect at the next call.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvex::usage {

/// The figures of one hosted model. Read with snake_case keys, written with camelCase keys.
struct ModelPerformanceMetric {
  std::string model_id;
  std::string provider;
  std::uint64_t sample_count = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t cached_input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t total_tokens = 0;
  double output_tps_p50 = 0;
  double output_tps_p95 = 0;
  double total_tpm_p50 = 0;
  double total_tpm_p95 = 0;
  double latency_ms_p50 = 0;
  double latency_ms_p95 = 0;
};

struct ModelPerformanceSnapshot {
  std::uint16_t window_minutes = 0;  ///< the window the service reports
  std::string generated_at;          ///< passed on as received
  std::vector<ModelPerformanceMetric> models;
};

/// The page form: camelCase keys in declaration order.
void to_json(nlohmann::ordered_json& j, const ModelPerformanceMetric& m);
void to_json(nlohmann::ordered_json& j, const ModelPerformanceSnapshot& s);

/// Reads the service's answer (snake_case keys, every field required, unknown keys ignored, a
/// repeated key refused, numbers checked against their types). Throws the JSON reader's error.
ModelPerformanceSnapshot parse_model_performance_snapshot(std::string_view body);

/// Where the snapshot comes from: the resolved backend base URL and API key.
struct TelemetryBackend {
  std::string backend_url;
  std::optional<std::string> api_key;
};

struct TelemetryOptions {
  /// The limit of the whole request, from connecting until the body has been read.
  std::chrono::milliseconds timeout{std::chrono::seconds(10)};
};

/// The requested window: 60 when absent, 0 as 1, above 1440 as 1440.
std::uint16_t telemetry_window(std::optional<std::uint16_t> window_minutes);

/// GET {base}/api/v1/usage/model-performance?window_minutes={window} with the key as bearer
/// token, redirects not followed. Fails with "Sign in to read Orvex Cloud model telemetry" when
/// there is no key, "Orvex Cloud telemetry could not be reached. Check Account → Orvex backend
/// URL." when the service cannot be reached, "Orvex Cloud telemetry request failed: {error}" for
/// other transport failures, "Orvex Cloud telemetry returned {status}: {first 240 characters of
/// the body}" for a status outside 2xx, and "Invalid Orvex Cloud telemetry response: {error}".
ModelPerformanceSnapshot fetch_model_performance(const TelemetryBackend& backend,
                                                 std::optional<std::uint16_t> window_minutes,
                                                 const TelemetryOptions& options = {});

/// The page command model_performance_get: {"windowMinutes"?: integer|null} → the snapshot.
nlohmann::ordered_json model_performance_get(const TelemetryBackend& backend, const nlohmann::json& args,
                                             const TelemetryOptions& options = {});

}  // namespace orvex::usage
