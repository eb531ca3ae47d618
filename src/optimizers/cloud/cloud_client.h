// The client of the cloud optimizer API of the user's account (/api/v1/optimizers/runs): run
// creation, reads, cancel and event pages, with the account's API key as bearer credential. It
// holds the base URL (without trailing "/"), the key and one HTTP client; copies share nothing
// that changes, so one client may be used from any number of threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/http_client.h"
#include "optimizers/cloud/service_request.h"

namespace orvex::optimizers::cloud {

/// Encodes a query value: ASCII letters, digits and ",-._~" stay, every other byte is %XX with
/// upper-case hex ("a b&c" gives "a%20b%26c").
std::string urlencoding_lite(std::string_view text);

/// The body of a cloud run creation: "algorithm" (the canonical id, which the caller has
/// normalized: "ro-ro" for "vask", "goex", "go_ex"), "run_id" and "idempotency_key" with the run id, "project_id", and exactly one of
/// "config_toml" (a text member "config_toml" of `config`), "config_json" (its member
/// "config_json", whatever its type) or "config_json" (the whole object). Throws Error "cloud
/// create requires config_toml or config_json" for a configuration that is none of these.
nlohmann::json cloud_create_body(std::string_view algorithm_id, const nlohmann::json& config,
                                 const std::optional<std::string>& run_id,
                                 const std::optional<std::string>& project_id);

class CloudOptimizerClient {
 public:
  /// A client of the service at `base_url` (every trailing "/" removed, nothing else changed).
  CloudOptimizerClient(std::string_view base_url, std::string api_key);

  /// The client of the resolved backend. Throws Error with the context "resolve Orvex backend",
  /// or "Orvex API key is not configured".
  static CloudOptimizerClient from_config();

  const std::string& base_url() const { return base_url_; }

  /// A copy whose requests follow `settings`: a stop that ends them at once, a limit of their own.
  CloudOptimizerClient with_settings(CallSettings settings) const;

  /// GET of a full URL: "cloud optimizer GET failed ({status}): {body}" outside 2xx, contexts
  /// "GET {url}", "read response body", "decode cloud optimizer JSON" (also for a blank body).
  nlohmann::json get_json(const std::string& url) const;
  /// POST of a full URL with a JSON body: "cloud optimizer POST failed ({status}): {body}"; a
  /// blank answer is {}.
  nlohmann::json post_json(const std::string& url, const nlohmann::json& body) const;

  /// GET /api/v1/optimizers/runs with the given filters (algorithm, status, limit, in that order).
  nlohmann::json list_runs(const std::optional<std::string>& algorithm, const std::optional<std::string>& status,
                           std::optional<std::int64_t> limit) const;
  /// GET /api/v1/optimizers/runs/{run id}.
  nlohmann::json get_run(std::string_view run_id) const;
  /// POST /api/v1/optimizers/runs with cloud_create_body.
  nlohmann::json create_run(std::string_view algorithm_id, const nlohmann::json& config,
                            const std::optional<std::string>& run_id,
                            const std::optional<std::string>& project_id) const;
  /// POST /api/v1/optimizers/runs/{run id}/cancel with {}.
  nlohmann::json cancel_run(std::string_view run_id) const;

  /// One page of the run's events after `after_seq`: limit 500 when not given, else held to
  /// 1..5000. The answer may be one JSON array, an object with an "events" array, any other one
  /// value (a list of it), newline-delimited JSON, or blank (no events). Failures: context
  /// "cloud optimizer events request", "read cloud events body", "parse cloud event ndjson";
  /// "cloud optimizer events failed ({status}): {body}" outside 2xx.
  std::vector<nlohmann::json> events_after(std::string_view run_id, std::uint64_t after_seq,
                                           std::optional<std::uint64_t> limit) const;

 private:
  std::string runs_url() const { return base_url_ + "/api/v1/optimizers/runs"; }

  std::string base_url_;
  std::string api_key_;
  http::Client http_;
  CallSettings settings_;
};

}  // namespace orvex::optimizers::cloud
