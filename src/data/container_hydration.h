// Hydration: how the workbench learns what an evaluation container is. It asks the container's
// HTTP service for its health and, when a fresh look is due (at most every 300 seconds), for its
// self-description and its task catalog, task information, program and dataset documents, and
// derives the status, health, metadata and task family that the container record stores. On the
// way it refreshes the capability record and binds the live-evaluation metadata.
//
// The live-evaluation checks and the configured capability declarations belong to areas above
// this one, so they come in as callbacks that the application fills. A ContainerHydrator holds
// only settings and may be shared between threads; each hydration makes its requests one after
// the other on the calling thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/http_client.h"

namespace orvex::data {

/// The live-evaluation checks hydration uses. The application passes the visual area's
/// classify_live_eval_family and live_eval_bind_metadata, with the family as its text.
struct LiveEvalHooks {
  /// The benchmark family ("craftax", "harbor", "delvebench") of a description, given a hint.
  std::function<std::optional<std::string>(const nlohmann::json& description, const std::optional<std::string>& hint)>
      classify;
  /// The binding metadata of a container of that family; throws with the refusal message.
  std::function<nlohmann::json(const std::string& family, const nlohmann::json& description,
                               const std::optional<nlohmann::json>& policy_refs)>
      bind;
};

/// The capability declaration configured for a base URL, or nullopt; a throw counts as none.
using DeclarationLookup = std::function<std::optional<nlohmann::json>(std::string_view base_url)>;

struct HydratorSettings {
  std::shared_ptr<const Clock> clock;  ///< null: the system clock
  /// Total time limit of each request to the container.
  std::chrono::milliseconds request_timeout{3000};
  /// The largest reply body read from a container; a larger one counts as no reply.
  std::uint64_t max_body_bytes = 16ull << 20;
  DeclarationLookup declaration;  ///< empty: no declarations
  LiveEvalHooks live_eval;        ///< empty members: nothing is classified or bound
};

/// What hydration found.
struct HydrationResult {
  std::string status;       ///< "ready" or "unhealthy"
  nlohmann::json health;    ///< {"ok", "status", "payload"} or {"ok": false, "error"}
  nlohmann::json metadata;  ///< always an object
  std::optional<std::string> task_family;
};

/// A container's answer to GET {base}/health.
struct Health {
  std::string status;     ///< observed_status of the answer; "unhealthy" without one
  nlohmann::json health;  ///< {"ok", "status", "payload"} or {"ok": false, "error"}
};
/// Asks the container at `base` (no trailing "/") for its health. Never fails: a request that
/// gets no answer gives "unhealthy" and the client's error text; a body that is not JSON gives
/// the payload {}.
Health check_health(const http::Client& client, const std::string& base);
/// The JSON body of a 2xx answer to GET {base}/{segment}; nothing for any other outcome.
std::optional<nlohmann::json> fetch_document(const http::Client& client, const std::string& base,
                                             std::string_view segment);
/// Sets "taskCatalog", "taskInfo", "program" and "dataset" of `metadata` from the container's
/// documents of those names that answer; the others are skipped.
void fetch_task_documents(const http::Client& client, const std::string& base, nlohmann::json& metadata);

/// Re-hydration is due when `metadata` has no RFC 3339 text "hydratedAt", when it is more than
/// 299 whole seconds old, or when it lies in the future (a stamp no write of ours can make).
bool rehydration_due(const nlohmann::json& metadata, std::chrono::system_clock::time_point now);

class ContainerHydrator {
 public:
  explicit ContainerHydrator(HydratorSettings settings = {});

  /// Hydrates the container at `base_url` starting from its stored (or requested) metadata.
  /// Never fails for anything the container does or does not answer; throws only when the
  /// HTTP client cannot be built ("build Orvex Desktop HTTP client").
  HydrationResult hydrate(std::string_view base_url, const nlohmann::json& metadata) const;

  const std::shared_ptr<const Clock>& clock() const { return settings_.clock; }
  /// The time limit, body limit, declarations and live-evaluation checks it was built with.
  const HydratorSettings& settings() const { return settings_; }

 private:
  HydratorSettings settings_;
};

}  // namespace orvex::data
