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

 private:
  HydratorSettings settings_;
};

}  // namespace orvex::data
