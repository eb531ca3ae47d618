// The client of the public supervised fine-tuning service (/v1/runs), configured from the
// environment: ORVEX_OPTIMIZERS_SFT_SERVICE_URL, else http://127.0.0.1:8878, and the token
// ORVEX_OPTIMIZERS_SFT_SERVICE_TOKEN. Every answer that is blank reads as {}. POSTs may take up
// to 300 s; GETs 30 s. Safe from any number of threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/http_client.h"
#include "optimizers/cloud/service_request.h"

namespace orvex::optimizers::cloud {

class SftOptimizerClient {
 public:
  /// A client of `base_url` (trimmed, trailing "/" removed) with `token` (trimmed). Throws Error
  /// "public SFT service URL/token must be non-empty" when either is blank.
  SftOptimizerClient(std::string_view base_url, std::string_view token);

  /// From the environment. Throws Error "SFT service requires ORVEX_OPTIMIZERS_SFT_SERVICE_TOKEN"
  /// without a token, else as the constructor.
  static SftOptimizerClient from_env();

  const std::string& base_url() const { return base_url_; }

  /// A copy whose requests follow `settings`: a stop that ends them at once, a limit of their own.
  SftOptimizerClient with_settings(CallSettings settings) const;

  /// GET of the base URL followed by `path`: "GET public SFT service failed ({status}): {body}"
  /// outside 2xx, contexts "GET {url}", "read public SFT service body", "decode public SFT
  /// service JSON".
  nlohmann::json get_json(std::string_view path) const;
  /// POST (300 s): "POST public SFT service failed ({status}): {body}".
  nlohmann::json post_json(std::string_view path, const nlohmann::json& body) const;

  /// GET /v1/runs/{run id}.
  nlohmann::json get_run(std::string_view run_id) const;
  /// POST /v1/runs/{run id}/cancel with {}.
  nlohmann::json cancel(std::string_view run_id) const;
  /// GET /v1/runs/{run id}/optimizer-events?after_sequence=&limit= (limit held to 1..5000).
  nlohmann::json optimizer_events_after(std::string_view run_id, std::uint64_t after_sequence,
                                        std::uint64_t limit) const;

 private:
  std::string base_url_;
  std::string token_;
  http::Client http_;
  CallSettings settings_;
};

}  // namespace orvex::optimizers::cloud
