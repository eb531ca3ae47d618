#include "optimizers/cloud/sft_client.h"

#include <cstdlib>

#include "core/error.h"
#include "core/text.h"
#include "core/url.h"
#include "instance/environment.h"
#include "optimizers/cloud/service_request.h"

namespace orvex::optimizers::cloud {

namespace {

constexpr std::string_view kCredential = "fine-tuning service token";

constexpr ServiceTexts kTexts{
    .body_read = "read public SFT service body",
    .get_failure = "GET public SFT service failed",
    .post_failure = "POST public SFT service failed",
    .decode = "decode public SFT service JSON",
    .blank_get_is_object = true,
};

}  // namespace

SftOptimizerClient::SftOptimizerClient(std::string_view base_url, std::string_view token)
    : http_(make_service_http_client()) {
  if (is_blank(base_url) || is_blank(token)) throw Error("public SFT service URL/token must be non-empty");
  base_url_ = std::string(without_trailing_slashes(trim(base_url)));
  token_ = std::string(trim(token));
}

SftOptimizerClient SftOptimizerClient::from_env() {
  // The token is one of the application's secrets, kept out of the environment after start-up.
  const std::optional<std::string> token = instance::env_raw("ORVEX_OPTIMIZERS_SFT_SERVICE_TOKEN");
  if (!token) throw Error("SFT service requires ORVEX_OPTIMIZERS_SFT_SERVICE_TOKEN");
  const std::optional<std::string> url = instance::env_raw("ORVEX_OPTIMIZERS_SFT_SERVICE_URL");
  return SftOptimizerClient(url ? *url : "http://127.0.0.1:8878", *token);
}

SftOptimizerClient SftOptimizerClient::with_settings(CallSettings settings) const {
  SftOptimizerClient copy = *this;
  copy.settings_ = std::move(settings);
  return copy;
}

nlohmann::json SftOptimizerClient::get_json(std::string_view path) const {
  http::Request request = http::Request::get(base_url_ + std::string(path));
  settings_.apply(request, kRequestTimeout);
  return send_json(http_, std::move(request), token_, kCredential, kTexts);
}

nlohmann::json SftOptimizerClient::post_json(std::string_view path, const nlohmann::json& body) const {
  http::Request request = http::Request::post(base_url_ + std::string(path));
  request.json(body);
  settings_.apply(request, kLongPostTimeout);
  return send_json(http_, std::move(request), token_, kCredential, kTexts);
}

nlohmann::json SftOptimizerClient::get_run(std::string_view run_id) const {
  return get_json("/v1/runs/" + path_segment(run_id));
}

nlohmann::json SftOptimizerClient::cancel(std::string_view run_id) const {
  return post_json("/v1/runs/" + path_segment(run_id) + "/cancel", nlohmann::json::object());
}

nlohmann::json SftOptimizerClient::optimizer_events_after(std::string_view run_id, std::uint64_t after_sequence,
                                                          std::uint64_t limit) const {
  return get_json("/v1/runs/" + path_segment(run_id) + "/optimizer-events?after_sequence=" +
                  std::to_string(after_sequence) + "&limit=" + std::to_string(clamp_page_limit(limit)));
}

}  // namespace orvex::optimizers::cloud
