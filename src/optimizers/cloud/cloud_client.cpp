/*
 * Talks to the cloud optimizer service over HTTP with JSON bodies. The public calls build a URL
 * under the runs address and go through get_json or post_json, which apply the call settings and
 * attach the API key by way of the shared send helpers. Event reading sends its own request
 * instead, because its answer may be one JSON document or one JSON value per line.
 */
#include "optimizers/cloud/cloud_client.h"

#include "config/backend.h"
#include "core/error.h"
#include "core/json.h"
#include "core/text.h"
#include "core/url.h"
#include "optimizers/cloud/service_request.h"

namespace orvex::optimizers::cloud {

namespace {

constexpr std::string_view kCredential = "Orvex API key";

// Passed with each get_json and post_json call, so failures in the shared helper are worded for
// this service.
constexpr ServiceTexts kTexts{
    .body_read = "read response body",
    .get_failure = "cloud optimizer GET failed",
    .post_failure = "cloud optimizer POST failed",
    .decode = "decode cloud optimizer JSON",
};

}  // namespace

// Percent-encodes byte by byte, keeping ASCII letters, digits and , - . _ ~ as they are. "a b"
// becomes "a%20b", and a UTF-8 character of two bytes becomes two escapes.
std::string urlencoding_lite(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and c >> 4
  // would index outside kHex.
  for (unsigned char c : text) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ',' ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High half first, then low: '/' is 0x2F and gives "%2F".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

nlohmann::json cloud_create_body(std::string_view algorithm_id, const nlohmann::json& config,
                                 const std::optional<std::string>& run_id,
                                 const std::optional<std::string>& project_id) {
  nlohmann::json body = nlohmann::json::object();
  body["algorithm"] = std::string(algorithm_id);
  // The run id doubles as the idempotency key, so repeating a create with the same id sends the
  // same key. Without a run id neither field is sent.
  if (run_id) {
    body["run_id"] = *run_id;
    body["idempotency_key"] = *run_id;
  }
  if (project_id) body["project_id"] = *project_id;
  // The order decides which form wins: a string config_toml comes before config_json when both are
  // present. A config_toml of another type is passed over here.
  if (config.is_object() && config.contains("config_toml") && config["config_toml"].is_string()) {
    body["config_toml"] = config["config_toml"];
  } else if (config.is_object() && config.contains("config_json")) {
    body["config_json"] = config["config_json"];
  } else if (config.is_object()) {
    // An object with neither usable key is itself taken as the configuration, so {"seed": 1} is
    // sent as config_json {"seed": 1}, and an empty object is accepted too. Null, arrays and plain
    // values are refused below.
    body["config_json"] = config;
  } else {
    throw Error("cloud create requires config_toml or config_json");
  }
  return body;
}

// Trailing slashes are cut from the base so that paths appended to it do not begin with a double
// slash.
CloudOptimizerClient::CloudOptimizerClient(std::string_view base_url, std::string api_key)
    : base_url_(without_trailing_slashes(base_url)), api_key_(std::move(api_key)), http_(make_service_http_client()) {}

CloudOptimizerClient CloudOptimizerClient::from_config() {
  config::ResolvedBackend backend = with_context("resolve Orvex backend", [] { return config::resolve(); });
  // Checked before a client is built, so a missing key is reported here and not as a refused
  // request later.
  if (!backend.api_key) throw Error("Orvex API key is not configured");
  return CloudOptimizerClient(backend.backend_url, *backend.api_key);
}

CloudOptimizerClient CloudOptimizerClient::with_settings(CallSettings settings) const {
  // Works on a copy: the client it is called on keeps its own settings.
  CloudOptimizerClient copy = *this;
  copy.settings_ = std::move(settings);
  return copy;
}

nlohmann::json CloudOptimizerClient::get_json(const std::string& url) const {
  http::Request request = http::Request::get(url);
  settings_.apply(request, kRequestTimeout);
  return send_json(http_, std::move(request), api_key_, kCredential, kTexts);
}

nlohmann::json CloudOptimizerClient::post_json(const std::string& url, const nlohmann::json& body) const {
  http::Request request = http::Request::post(url);
  request.json(body);
  settings_.apply(request, kRequestTimeout);
  return send_json(http_, std::move(request), api_key_, kCredential, kTexts);
}

nlohmann::json CloudOptimizerClient::list_runs(const std::optional<std::string>& algorithm,
                                               const std::optional<std::string>& status,
                                               std::optional<std::int64_t> limit) const {
  std::vector<std::string> params;
  if (algorithm) params.push_back("algorithm=" + urlencoding_lite(*algorithm));
  if (status) params.push_back("status=" + urlencoding_lite(*status));
  if (limit) params.push_back("limit=" + std::to_string(*limit));
  std::string url = runs_url();
  // The first parameter present gets "?", later ones "&": algorithm "gepa" and limit 20 without a
  // status give "?algorithm=gepa&limit=20". With none the URL stays bare.
  for (std::size_t i = 0; i < params.size(); ++i) url += (i == 0 ? "?" : "&") + params[i];
  return get_json(url);
}

nlohmann::json CloudOptimizerClient::get_run(std::string_view run_id) const {
  return get_json(runs_url() + "/" + path_segment(run_id));
}

nlohmann::json CloudOptimizerClient::create_run(std::string_view algorithm_id, const nlohmann::json& config,
                                                const std::optional<std::string>& run_id,
                                                const std::optional<std::string>& project_id) const {
  return post_json(runs_url(), cloud_create_body(algorithm_id, config, run_id, project_id));
}

nlohmann::json CloudOptimizerClient::cancel_run(std::string_view run_id) const {
  // The run is named in the path, so the body is just an empty object.
  return post_json(runs_url() + "/" + path_segment(run_id) + "/cancel", nlohmann::json::object());
}

std::vector<nlohmann::json> CloudOptimizerClient::events_after(std::string_view run_id, std::uint64_t after_seq,
                                                               std::optional<std::uint64_t> limit) const {
  // Only a limit given by the caller is clamped; without one the page size is 500.
  const std::uint64_t page = limit ? clamp_page_limit(*limit) : 500;
  const std::string url = runs_url() + "/" + path_segment(run_id) + "/events?after_seq=" + std::to_string(after_seq) +
                          "&limit=" + std::to_string(page) + "&stream=false";
  http::Request request = http::Request::get(url);
  request.header("Accept", "application/x-ndjson, application/json");
  settings_.apply(request, kRequestTimeout);
  RawAnswer answer = send_with_credential(http_, std::move(request), api_key_, kCredential,
                                          "cloud optimizer events request", "read cloud events body");
  // Has to come before parsing: a refusal's body may be valid JSON and would otherwise be returned
  // as an event.
  if (!answer.ok()) {
    std::string message = "cloud optimizer events failed (" + http::status_text(answer.status) + "): " + answer.body;
    throw_refusal(std::move(answer), std::move(message));
  }
  if (is_blank(answer.body)) return {};
  // The whole body is tried as one document first. Several lines of JSON fail as a single document
  // and fall through to the line parser at the end.
  if (std::optional<nlohmann::json> value = json::try_parse_value(answer.body)) {
    if (value->is_array()) return std::vector<nlohmann::json>(value->begin(), value->end());
    if (value->is_object() && value->contains("events") && (*value)["events"].is_array()) {
      const nlohmann::json& events = (*value)["events"];
      return std::vector<nlohmann::json>(events.begin(), events.end());
    }
    // Covers a body with just one event line, which parses as a whole document and becomes a list
    // of one.
    return {std::move(*value)};
  }
  // The callback ignores its argument, so a bad line is reported with the same text wherever it
  // stands.
  return parse_json_lines(answer.body, [](std::size_t) { return std::string("parse cloud event ndjson"); });
}

}  // namespace orvex::optimizers::cloud
