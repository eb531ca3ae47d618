// The client of the hosted exploration optimizer service (VASK and Ro-Ro runs under /v1/runs),
// configured from the environment: ORVEX_OPTIMIZERS_BETA_URL, else OPTIMIZERS_BETA_URL, else
// http://127.0.0.1:8879, and the service token OPTIMIZERS_BETA_SERVICE_TOKEN. Submissions and
// cancels may take up to 300 s; every other request 30 s. Safe from any number of threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/http_client.h"
#include "optimizers/cloud/service_request.h"

namespace orvex::optimizers::cloud {

class HostedOptimizerClient {
 public:
  /// A client of `base_url` (trimmed, trailing "/" removed) with `token` (trimmed). Throws Error
  /// "hosted optimizer beta URL/token must be non-empty" when either is blank.
  HostedOptimizerClient(std::string_view base_url, std::string_view token);

  /// From the environment. Throws Error "hosted optimizer requires OPTIMIZERS_BETA_SERVICE_TOKEN"
  /// without a token, else as the constructor.
  static HostedOptimizerClient from_env();

  const std::string& base_url() const { return base_url_; }

  /// A copy whose requests follow `settings`: a stop that ends them at once, a limit of their own.
  HostedOptimizerClient with_settings(CallSettings settings) const;

  /// GET of a full URL: "hosted optimizer GET failed ({status}): {body}" outside 2xx, contexts
  /// "GET {url}", "read hosted optimizer body", "decode hosted optimizer JSON".
  nlohmann::json get_url(const std::string& url) const;
  /// get_url of the base URL followed by `path`.
  nlohmann::json get_json(std::string_view path) const;
  /// POST of the base URL followed by `path` (300 s): "hosted optimizer POST failed ...".
  nlohmann::json post_json(std::string_view path, const nlohmann::json& body) const;

  /// POST /v1/runs.
  nlohmann::json submit_json(const nlohmann::json& body) const;
  /// POST /v1/runs/{run id}/cancel with {}.
  nlohmann::json cancel(std::string_view run_id) const;
  /// GET /v1/runs/{run id}.
  nlohmann::json get_run(std::string_view run_id) const;
  /// GET /v1/runs/{run id}/state/batch?slices={names joined by ","}.
  nlohmann::json state_batch(std::string_view run_id, const std::vector<std::string>& slices) const;
  /// GET /v1/runs/{run id}/goex-events?after_seq=&limit= (limit held to 1..5000) as
  /// newline-delimited JSON: {"run_id": run id, "events": [...]}. Failures: context "hosted VASK
  /// optimizer event request", "read hosted VASK events", "parse hosted VASK event line {n}";
  /// "hosted VASK optimizer events failed ({status}): {body}" outside 2xx.
  nlohmann::json goex_optimizer_events_after(std::string_view run_id, std::uint64_t after_seq,
                                             std::uint64_t limit) const;

 private:
  std::string run_path(std::string_view run_id) const;

  std::string base_url_;
  std::string token_;
  http::Client http_;
  CallSettings settings_;
};

}  // namespace orvex::optimizers::cloud
