#include "optimizers/cloud/hosted_client.h"

#include <cstdlib>

#include "core/error.h"
#include "core/text.h"
#include "core/url.h"
#include "instance/environment.h"
#include "optimizers/cloud/service_request.h"

namespace orvex::optimizers::cloud {

namespace {

constexpr std::string_view kCredential = "hosted optimizer service token";

constexpr ServiceTexts kTexts{
    .body_read = "read hosted optimizer body",
    .get_failure = "hosted optimizer GET failed",
    .post_failure = "hosted optimizer POST failed",
    .decode = "decode hosted optimizer JSON",
};

}  // namespace

HostedOptimizerClient::HostedOptimizerClient(std::string_view base_url, std::string_view token)
    : http_(make_service_http_client()) {
  if (is_blank(base_url) || is_blank(token)) throw Error("hosted optimizer beta URL/token must be non-empty");
  base_url_ = std::string(without_trailing_slashes(trim(base_url)));
  token_ = std::string(trim(token));
}

HostedOptimizerClient HostedOptimizerClient::from_env() {
  std::optional<std::string> token = instance::env_text("OPTIMIZERS_BETA_SERVICE_TOKEN");
  if (!token) throw Error("hosted optimizer requires OPTIMIZERS_BETA_SERVICE_TOKEN");
  std::optional<std::string> url = instance::env_text("ORVEX_OPTIMIZERS_BETA_URL");
  if (!url) url = instance::env_text("OPTIMIZERS_BETA_URL");
  return HostedOptimizerClient(url ? *url : "http://127.0.0.1:8879", *token);
}

HostedOptimizerClient HostedOptimizerClient::with_settings(CallSettings settings) const {
  HostedOptimizerClient copy = *this;
  copy.settings_ = std::move(settings);
  return copy;
}

nlohmann::json HostedOptimizerClient::get_url(const std::string& url) const {
  http::Request request = http::Request::get(url);
  settings_.apply(request, kRequestTimeout);
  return send_json(http_, std::move(request), token_, kCredential, kTexts);
}

nlohmann::json HostedOptimizerClient::get_json(std::string_view path) const { return get_url(base_url_ + std::string(path)); }

nlohmann::json HostedOptimizerClient::post_json(std::string_view path, const nlohmann::json& body) const {
  http::Request request = http::Request::post(base_url_ + std::string(path));
  request.json(body);
  settings_.apply(request, kLongPostTimeout);
  return send_json(http_, std::move(request), token_, kCredential, kTexts);
}

nlohmann::json HostedOptimizerClient::submit_json(const nlohmann::json& body) const { return post_json("/v1/runs", body); }

std::string HostedOptimizerClient::run_path(std::string_view run_id) const { return "/v1/runs/" + path_segment(run_id); }

nlohmann::json HostedOptimizerClient::cancel(std::string_view run_id) const {
  return post_json(run_path(run_id) + "/cancel", nlohmann::json::object());
}

nlohmann::json HostedOptimizerClient::get_run(std::string_view run_id) const {
  return get_url(base_url_ + run_path(run_id));
}

nlohmann::json HostedOptimizerClient::state_batch(std::string_view run_id, const std::vector<std::string>& slices) const {
  std::string names;
  for (const std::string& slice : slices) names += (names.empty() ? "" : ",") + slice;
  return get_url(base_url_ + run_path(run_id) + "/state/batch?slices=" + names);
}

nlohmann::json HostedOptimizerClient::goex_optimizer_events_after(std::string_view run_id, std::uint64_t after_seq,
                                                                  std::uint64_t limit) const {
  const std::string url = base_url_ + run_path(run_id) + "/goex-events?after_seq=" + std::to_string(after_seq) +
                          "&limit=" + std::to_string(clamp_page_limit(limit));
  http::Request request = http::Request::get(url);
  request.header("Accept", "application/x-ndjson");
  settings_.apply(request, kRequestTimeout);
  RawAnswer answer = send_with_credential(http_, std::move(request), token_, kCredential,
                                          "hosted VASK optimizer event request", "read hosted VASK events");
  if (!answer.ok()) {
    std::string message = "hosted VASK optimizer events failed (" + http::status_text(answer.status) + "): " + answer.body;
    throw_refusal(std::move(answer), std::move(message));
  }
  std::vector<nlohmann::json> events = parse_json_lines(
      answer.body, [](std::size_t n) { return "parse hosted VASK event line " + std::to_string(n); });
  return nlohmann::json{{"run_id", std::string(run_id)}, {"events", std::move(events)}};
}

}  // namespace orvex::optimizers::cloud
