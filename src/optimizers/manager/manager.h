// OptimizerManager: the one owner of the local optimizer runtime. It keeps the optimizer home
// (installed versions, the selection, the signing key), the runtime's status with its broadcast
// channel of 32 that the set-up relays to the page as "optimizer:status", and the phase
// diagnostics; it discovers, selects, verifies and installs versions. One manager per
// CoreRuntime, shared by reference counting with the page commands, the plugin service and the
// optimizer service, and under plugins::OptimizerManager with the plugin area.
//
// Thread safety: every operation may be called from any thread. The status is guarded by its
// own lock, held only to copy or replace it; the attached runtime by `runtime_slot`, held only to
// look at it. Installation and discovery do their file work in the calling thread; installation
// waits for its child processes, each under the manager's child time limit.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/channels.h"
#include "core/http_client.h"
#include "core/process.h"
#include "core/worker_pool.h"
#include "optimizers/manager/version_files.h"
#include "plugins/optimizer_manager.h"

namespace orvex::diagnostics {
class DiagnosticsService;
}

namespace orvex::optimizers::manager {

using plugins::OptimizerSidecarStatus;

inline constexpr std::size_t kStatusCapacity = 32;
inline constexpr std::string_view kStatusEvent = "optimizer:status";
/// The default limit of each child process of an installation.
inline constexpr std::chrono::minutes kDefaultChildTimeLimit{15};
/// The health probe's limit for its whole request.
inline constexpr std::chrono::milliseconds kProbeTimeout{1200};

/// The runtime the manager has attached (the start that attaches one arrives with the runtime's
/// launch); `child` is absent when no process is held.
struct SidecarRuntime {
  std::optional<Child> child;
  std::string base_url;  ///< the authenticating proxy, http://127.0.0.1:{port}
  std::string api_key;
  std::string version;
  std::string digest;
};

/// A recipe process the manager launched; the pid is absent while its slot is only reserved.
struct GepaWorkerState {
  std::optional<std::uint32_t> pid;
};

/// What catalog_spec builds and install_spec consumes.
struct OptimizerSidecarInstallSpec {
  std::string version;
  std::string algorithm_id;
  std::string algorithm_version;
  std::string recipe_schema_version;
  std::vector<std::string> templates;
  nlohmann::json payload;  ///< keys sorted
};
/// The installation description of `version`: algorithm "gepa", "orvex-optimizers-{version}", "gepa.recipe.v1" and
/// the two templates, with the payload object.
OptimizerSidecarInstallSpec catalog_spec(const std::string& version);

struct ManagerOptions {
  /// The most each child of an installation (uv, the offline proofs) may run before its group
  /// is ended and the installation fails.
  std::chrono::milliseconds child_time_limit = kDefaultChildTimeLimit;
};

class OptimizerManager final : public plugins::OptimizerManager {
 public:
  /// The home: ORVEX_OPTIMIZER_HOME when present (as given, even empty), else "optimizers"
  /// under the instance state root.
  static std::filesystem::path default_home();
  /// with_home(default_home()).
  static std::shared_ptr<OptimizerManager> create(ManagerOptions options = {});
  /// A manager over `home`, status "unknown", nothing attached, no diagnostics yet. Touches no
  /// file.
  static std::shared_ptr<OptimizerManager> with_home(std::filesystem::path home, ManagerOptions options = {});

  const std::filesystem::path& home() const { return home_; }

  /// Fills the diagnostics slot once; false when it was already filled (the slot keeps its
  /// service). Until then phase changes emit nothing.
  bool attach_diagnostics(std::shared_ptr<diagnostics::DiagnosticsService> service);

  // --- status ---------------------------------------------------------------------------------

  /// A copy of the current status.
  OptimizerSidecarStatus status() const override;
  /// Stamps `status` with the current time, stores it, reports a phase change to diagnostics
  /// and sends it on the status channel.
  void set_status(OptimizerSidecarStatus status);
  void set_status_phase(const std::string& phase, const std::optional<std::string>& detail) override;
  /// A receiver of every status published from now on (at most 32 kept unread).
  Broadcast<OptimizerSidecarStatus>::Receiver subscribe_status() const;

  /// Re-reads the installed versions and the runtime's health and publishes the status that
  /// follows; never throws.
  OptimizerSidecarStatus refresh() override;
  /// One health probe of the attached runtime through its proxy; none when nothing is attached,
  /// its process has ended or the answer is not {"status": "ok"} within 1.2 s.
  std::optional<OptimizerSidecarStatus> probe();

  // --- versions -------------------------------------------------------------------------------

  /// The verified versions under versions/, sorted by id; a folder that fails verification is
  /// left out with one line on standard error.
  std::vector<OptimizerSidecarVersion> discover() const;
  /// The selected installed version, if any.
  std::optional<OptimizerSidecarVersion> version() const;
  /// Makes an installed version (at or above the runtime contract's floor) the selected one and
  /// removes capabilities.json.
  OptimizerSidecarVersion select_version(const std::string& version);
  bool has_offline_runtime(const std::string& version) override;

  // --- installation ---------------------------------------------------------------------------

  /// Installs "0.2.14" (the default) or "0.2.9.dev20260814", activates and selects it.
  OptimizerSidecarVersion install_version(const std::optional<std::string>& version);
  void install(const std::optional<std::string>& version) override { install_version(version); }
  /// Installs what `spec` describes into a staging folder, verifies it, activates it by
  /// renaming, writes the retained template packages and selects it.
  OptimizerSidecarVersion install_spec(OptimizerSidecarInstallSpec spec);

  // --- the rest of the plugin's view ----------------------------------------------------------

  /// capabilities.json when it parses, else the fallback document.
  nlohmann::json advertised_capabilities() override;
  std::vector<std::string> active_gepa_run_ids() override;
  /// The runtime's launch is not part of this build yet: refuses with "Optimizer sidecar is not
  /// installed" when no version is selected, else with "optimizer sidecar start is not
  /// available in this build".
  void start() override;
  /// Nothing is ever attached yet: refreshes the status.
  void stop() override;
  /// Refuses with "optimizer sidecar uninstall is not available in this build".
  void uninstall(const std::string& version) override;

  struct Token {};
  OptimizerManager(Token, std::filesystem::path home, ManagerOptions options);

 private:
  void diagnose_phase(const std::string& previous, const OptimizerSidecarStatus& status);
  OptimizerSidecarVersion materialize_verified_distribution(const std::filesystem::path& version_dir,
                                                            const OptimizerSidecarInstallSpec& spec);
  void prove_offline_version(const std::filesystem::path& version_dir, const OptimizerSidecarInstallSpec& spec);
  /// Runs one child of an installation with the inherited streams and the filtered environment.
  void run_step(const std::vector<std::string>& argv, const std::string& start_context,
                const std::string& failure) const;
  /// Runs one proof child, capturing its output.
  RunOutput run_proof(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
                      const std::string& start_context) const;

  const std::filesystem::path home_;
  const ManagerOptions options_;

  mutable std::shared_mutex status_mutex_;
  OptimizerSidecarStatus status_;
  Broadcast<OptimizerSidecarStatus>::Sender status_tx_;

  std::mutex lifecycle_lock_;
  std::mutex gepa_workers_mutex_;
  std::map<std::string, GepaWorkerState> gepa_workers_;
  std::mutex runtime_slot_mutex_;
  std::optional<SidecarRuntime> runtime_slot_;
  http::Client http_client_;

  mutable std::mutex diagnostics_mutex_;
  std::shared_ptr<diagnostics::DiagnosticsService> diagnostics_;
};

/// The edits that keep the application's secret-bearing variables from an installation's
/// children: every variable whose name ends in "_TOKEN" or "_API_KEY" (the recipe credentials
/// and ORVEX_OPTIMIZER_API_KEY among them) is removed.
void strip_secret_environment(SpawnOptions& options);

/// Throws "optimizer sidecar `{version}` is older than the supported floor `0.2.14`; install
/// 0.2.14 or newer" when the optimizer runtime contract's floor refuses `version`.
void check_runtime_floor(const std::string& version);

/// Emits each status `statuses` receives as "optimizer:status" until the channel closes, the
/// relay falls more than 32 statuses behind, or `stop` is requested. A failed emit is ignored.
void relay_statuses(Broadcast<OptimizerSidecarStatus>::Receiver statuses,
                    const std::function<void(std::string_view event, std::string payload)>& emit,
                    std::stop_token stop = {});

/// Subscribes to `manager`'s statuses now and relays them on a task thread of the process pool.
Task<void> spawn_status_relay(const OptimizerManager& manager,
                              std::function<void(std::string_view event, std::string payload)> emit);

}  // namespace orvex::optimizers::manager
