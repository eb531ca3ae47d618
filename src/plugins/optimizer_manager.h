// The optimizer manager as the plugin service reaches it: the part of the local optimizer
// runtime's manager that the plugin status reads and the plugin actions drive (install, start,
// stop, uninstall, and the phases an install publishes). The manager itself lives elsewhere and
// implements this interface; the application shares that one object under this type.
//
// Implementations must be safe to call from any thread. The synchronous operations (install
// above all) may take long; callers run them on their own task thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvex::plugins {

/// The optimizer runtime's status as its manager derives it. Phases include "unknown",
/// "not_installed", "installed", "stopped", "starting", "ready", "downloading", "verifying"
/// and "error".
struct OptimizerSidecarStatus {
  std::string phase = "unknown";
  std::optional<std::string> base_url;
  std::optional<std::string> version;  ///< the installed version
  std::optional<std::string> digest;   ///< of the installed distribution
  std::optional<std::string> detail;
  std::uint64_t updated_at = 0;  ///< milliseconds since the Unix epoch

  bool operator==(const OptimizerSidecarStatus&) const = default;
};
/// {"phase", "baseUrl", "version", "digest", "detail", "updatedAt"}, every key present (absent
/// values as null); the payload of the page event "optimizer:status".
void to_json(nlohmann::ordered_json& j, const OptimizerSidecarStatus& status);

class OptimizerManager {
 public:
  virtual ~OptimizerManager() = default;

  /// Probes the runtime, stores and publishes the status it derives, and returns it. Never
  /// throws.
  virtual OptimizerSidecarStatus refresh() = 0;
  /// A copy of the current status, without probing anything. Never throws.
  virtual OptimizerSidecarStatus status() const = 0;
  /// The capability document of the runtime's last handshake, or the built-in fallback
  /// document. Never throws.
  virtual nlohmann::json advertised_capabilities() = 0;
  /// The run ids of the active recipe workers, sorted.
  virtual std::vector<std::string> active_gepa_run_ids() = 0;
  /// Replaces the phase (and the detail, when one is given) of the current status, stamps it
  /// and publishes it. Never throws.
  virtual void set_status_phase(const std::string& phase, const std::optional<std::string>& detail) = 0;
  /// Downloads, verifies and unpacks `version` ("0.2.14" when none); runs to completion.
  /// Throws on failure.
  virtual void install(const std::optional<std::string>& version) = 0;
  /// Whether the installed distribution of `version` has its runtime program in place.
  virtual bool has_offline_runtime(const std::string& version) = 0;
  /// Starts the installed runtime; throws when it cannot (for example "Optimizer sidecar is not
  /// installed").
  virtual void start() = 0;
  /// Stops the runtime's service and workers; throws on failure.
  virtual void stop() = 0;
  /// Removes the files of `version`; refuses while a stored run owned by it is active.
  virtual void uninstall(const std::string& version) = 0;
  /// The id of the first recently updated run that is active ("starting", "running", "queued"
  /// or "paused") and pinned to `version`; none when no such run exists or the manager keeps no
  /// runs.
  virtual std::optional<std::string> active_run_for_version(const std::string& version) {
    (void)version;
    return std::nullopt;
  }
};

}  // namespace orvex::plugins
