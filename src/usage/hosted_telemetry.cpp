/*
 * Fetches one performance snapshot from the cloud service and turns it into the page's JSON.
 * model_performance_get reads the window argument, fetch_model_performance sends the keyed GET and
 * sorts out the failures, the record specs check the body against the structs, and the to_json
 * overloads write them out again under camelCase keys. Each failure is rethrown as an Error whose
 * text is meant to be shown, so the order of the checks decides which message the user sees. Apart
 * from the two specs, which are built once, nothing outlives a call.
 */
#include "usage/hosted_telemetry.h"

#include <algorithm>
#include <array>
#include <variant>

#include "core/error.h"
#include "core/http_client.h"
#include "core/keyed_request.h"
#include "core/json_reader.h"
#include "core/text.h"
#include "core/url.h"

namespace orvex::usage {
namespace {

constexpr std::string_view kUnreachable = "Orvex Cloud telemetry could not be reached. Check Account → Orvex backend URL.";

// The spec is a function-local static: it is built at the first call, with thread-safe
// initialisation, and the reference stays valid until the program ends. The names are the
// service's snake_case keys; the camelCase names in to_json are a separate list, so a new figure
// has to be added to both.
const json::RecordSpec<ModelPerformanceMetric>& metric_spec() {
  using M = ModelPerformanceMetric;
  static const json::RecordSpec<M> spec = json::RecordSpec<M>("ModelPerformanceMetric")
                                              .field("model_id", &M::model_id)
                                              .field("provider", &M::provider)
                                              .field("sample_count", &M::sample_count)
                                              .field("input_tokens", &M::input_tokens)
                                              .field("cached_input_tokens", &M::cached_input_tokens)
                                              .field("output_tokens", &M::output_tokens)
                                              .field("total_tokens", &M::total_tokens)
                                              .field("output_tps_p50", &M::output_tps_p50)
                                              .field("output_tps_p95", &M::output_tps_p95)
                                              .field("total_tpm_p50", &M::total_tpm_p50)
                                              .field("total_tpm_p95", &M::total_tpm_p95)
                                              .field("latency_ms_p50", &M::latency_ms_p50)
                                              .field("latency_ms_p95", &M::latency_ms_p95);
  return spec;
}

const json::RecordSpec<ModelPerformanceSnapshot>& snapshot_spec() {
  using S = ModelPerformanceSnapshot;
  // The models field takes metric_spec() as the spec of its elements, so a bad entry in the list
  // fails the reading of the whole snapshot.
  static const json::RecordSpec<S> spec = json::RecordSpec<S>("ModelPerformanceSnapshot")
                                              .field("window_minutes", &S::window_minutes)
                                              .field("generated_at", &S::generated_at)
                                              .field("models", &S::models, metric_spec());
  return spec;
}

// Failures before any answer arrived: name lookup, refused connections, time-outs and failures
// to send read as an unreachable service.
bool unreachable(const std::string& text) {
  // The marks are looked for anywhere in the text and case counts: "connect: Connection refused"
  // matches, "connection refused" does not. The error text is the only evidence used, so a
  // transport that words its errors differently needs its marks added here.
  constexpr std::array<std::string_view, 6> kMarks = {"backend-api", "dns", "failed to lookup", "Connection refused",
                                                      "timed out", "error sending request"};
  return std::any_of(kMarks.begin(), kMarks.end(),
                     [&](std::string_view mark) { return text.find(mark) != std::string::npos; });
}

[[noreturn]] void fail_status(int status, std::string_view body) {
  // Decoding comes before cutting, so that bytes that are not valid UTF-8 cannot upset the count
  // and the cut falls between characters. The limit counts characters, not bytes: 240 characters
  // of three bytes each make 720 bytes.
  std::string shown(take_scalars(utf8_lossy(body), 240));
  throw Error("Orvex Cloud telemetry returned " + http::status_text(status) + ": " + shown);
}

std::string request_url(const std::string& backend_url, std::uint16_t window) {
  // Trailing slashes are dropped because the path appended below starts with its own: "host/" and
  // "host" with window 60 both give "host/api/v1/usage/model-performance?window_minutes=60".
  std::string base = backend_url;
  base.resize(without_trailing_slashes(base).size());
  return base + "/api/v1/usage/model-performance?window_minutes=" + std::to_string(window);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const ModelPerformanceMetric& m) {
  // ordered_json keeps the keys in the order they are assigned, so the order of these lines is the
  // order in the output.
  j = nlohmann::ordered_json::object();
  j["modelId"] = m.model_id;
  j["provider"] = m.provider;
  j["sampleCount"] = m.sample_count;
  j["inputTokens"] = m.input_tokens;
  j["cachedInputTokens"] = m.cached_input_tokens;
  j["outputTokens"] = m.output_tokens;
  j["totalTokens"] = m.total_tokens;
  j["outputTpsP50"] = m.output_tps_p50;
  j["outputTpsP95"] = m.output_tps_p95;
  j["totalTpmP50"] = m.total_tpm_p50;
  j["totalTpmP95"] = m.total_tpm_p95;
  j["latencyMsP50"] = m.latency_ms_p50;
  j["latencyMsP95"] = m.latency_ms_p95;
}

void to_json(nlohmann::ordered_json& j, const ModelPerformanceSnapshot& s) {
  j = nlohmann::ordered_json::object();
  j["windowMinutes"] = s.window_minutes;
  j["generatedAt"] = s.generated_at;
  j["models"] = nlohmann::ordered_json::array();
  // push_back converts each metric through the overload above. The array is created beforehand so
  // that an empty list is written as [] and not as null.
  for (const auto& m : s.models) j["models"].push_back(m);
}

ModelPerformanceSnapshot parse_model_performance_snapshot(std::string_view body) {
  return snapshot_spec().read_text(body);
}

std::uint16_t telemetry_window(std::optional<std::uint16_t> window_minutes) {
  // Absent gives 60, 0 gives 1 and 2000 gives 1440. The explicit template argument is needed
  // because value_or returns a 16-bit value while the bounds are int literals.
  return std::clamp<std::uint16_t>(window_minutes.value_or(60), 1, 1440);
}

ModelPerformanceSnapshot fetch_model_performance(const TelemetryBackend& backend,
                                                 std::optional<std::uint16_t> window_minutes,
                                                 const TelemetryOptions& options) {
  // Checked before the URL and the client are built, so a signed-out user gets this message
  // whatever the backend setting is; it also makes the later dereference of api_key valid.
  if (!backend.api_key) throw Error("Sign in to read Orvex Cloud model telemetry");
  std::string url = request_url(backend.backend_url, telemetry_window(window_minutes));

  // Held in an optional so that the client can be built inside the try block and still be alive
  // for the request after it.
  std::optional<http::Client> client;
  try {
    http::ClientOptions client_options;
    client_options.timeout = options.timeout;
    // With redirects off, the keyed request is not repeated at another address. A 3xx status lies
    // outside the accepted range below and ends in fail_status.
    client_options.max_redirects = 0;
    client.emplace(client_options);
  } catch (const Error& e) {
    throw Error(e.what());
  }

  std::variant<http::Response, http::KeyedFailure> answer =
      http::send_with_key(*client, http::Request::get(url), *backend.api_key, http::ReplyBodies::all);
  // Each kind of failure ends in a throw, so past this block the variant holds a Response. A new
  // kind needs its own throwing case; otherwise std::get below would throw std::bad_variant_access
  // instead of a readable message.
  if (const auto* failure = std::get_if<http::KeyedFailure>(&answer)) {
    switch (failure->kind) {
      case http::KeyedFailure::Kind::refused_url:
        throw Error("Orvex Cloud telemetry request failed: " +
                    (failure->refusal == http::KeyRefusal::plain_http
                         ? "refusing to send the API key over plain http to " + failure->detail
                         : std::string("invalid Orvex Cloud telemetry URL")));
      case http::KeyedFailure::Kind::unreadable:
        // The answer arrived but its body could not be read.
        throw Error("Invalid Orvex Cloud telemetry response: " + failure->detail);
      case http::KeyedFailure::Kind::failed:
        // Tested before the general message, because an unreachable service is reported with
        // advice on the setting to check in place of the transport's own text.
        if (unreachable(failure->detail)) throw Error(std::string(kUnreachable));
        throw Error("Orvex Cloud telemetry request failed: " + failure->detail);
    }
  }
  // reply and body refer into answer, which therefore has to stay alive and unchanged until
  // parsing is done.
  const http::Response& reply = std::get<http::Response>(answer);
  const int status = reply.status;
  const std::string& body = reply.body;
  // The status is judged before the body is parsed: an error page that is not JSON is reported
  // with its status, not as an invalid response.
  if (status < 200 || status > 299) fail_status(status, body);
  try {
    return parse_model_performance_snapshot(body);
  } catch (const Error& e) {
    throw Error(std::string("Invalid Orvex Cloud telemetry response: ") + e.what());
  }
}

nlohmann::ordered_json model_performance_get(const TelemetryBackend& backend, const nlohmann::json& args,
                                             const TelemetryOptions& options) {
  auto window = json::read_argument<std::optional<std::uint16_t>>(args, "model_performance_get", "windowMinutes");
  // The snapshot becomes JSON on return, through the to_json overload for
  // ModelPerformanceSnapshot.
  return fetch_model_performance(backend, window, options);
}

}  // namespace orvex::usage
