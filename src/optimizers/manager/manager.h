// OptimizerManager: the one owner of the local optimizer runtime. It keeps the optimizer home
// (installed versions, the selection, the signing key), the runtime's status with its broadcast
// channel of 32 that the set-up relays to the page as "optimizer:status", and the phase
// diagnostics; it discovers, selects, verifies and installs versions. One manager per
// CoreRuntime, shared by reference counting with the page commands, the plugin service and the
// optimizer service, and under plugins::OptimizerManager with the plugin area.
//
// Trust rules. The optimizer home is its owner's alone: 0700 folders, 0600 files, group and other
// bits taken from the whole tree after an installation and each start. The runtime service is
// marked for the home and recorded in its runtime-processes.jsonl, and its output goes to
// sidecar.log through a RedactedLog, with no key of the application's or its own in it; a failed
// start publishes "error" and ends what it spawned. What this cannot protect: a process of the
// same user can read the home's files and change the installed runtime between the check and
// the start; only a runtime that checks the key it is given refuses callers that go around the
// proxy; env.sh hands that key to anyone who may read it, by design.
//
// Thread safety: every operation may be called from any thread. Locks, always taken in this
// order: `lifecycle_lock` (a whole start, stop, uninstall or installation, each counted as a
// change of the runtime as it lets go), `gepa_workers`, `runtime_slot`,
// the status lock; none is held across a request to the runtime. Installation and discovery do
// their file work in the calling thread; installation waits for its child processes, each under
// the manager's child time limit. The runtime itself is in runtime.h, run pins and recipe
// processes in pins.h.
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
#include "ipc/loopback_server.h"
#include "optimizers/manager/version_files.h"
#include "optimizers/runs/child_output.h"
#include "plugins/optimizer_manager.h"

namespace orvex::diagnostics {
class DiagnosticsService;
}
namespace orvex::optimizers {
class OptimizerService;
struct OptimizerRunRecord;
}

namespace orvex::optimizers::manager {

using plugins::OptimizerSidecarStatus;

inline constexpr std::size_t kStatusCapacity = 32;
inline constexpr std::string_view kStatusEvent = "optimizer:status";
/// The default limit of each child process of an installation.
inline constexpr std::chrono::minutes kDefaultChildTimeLimit{15};
/// The health probe's limit for its whole request.
inline constexpr std::chrono::milliseconds kProbeTimeout{1200};

/// The runtime the manager has attached: its service process, the authenticating proxy in front
/// of it and the proxy's coordinates. `child` is absent when no process is held.
struct SidecarRuntime {
  /// The service's log; it goes last, once the service and its streams are gone.
  std::unique_ptr<RedactedLog> log;
  std::unique_ptr<ipc::LoopbackServer> proxy_task;
  std::optional<Child> child;
  std::string base_url;  ///< the authenticating proxy, http://127.0.0.1:{port}
  std::string api_key;
  std::string version;
  std::string digest;
};

/// A started runtime service and the upstream URL its heartbeat published.
struct LaunchedUpstream {
  std::unique_ptr<RedactedLog> log;
  Child child;
  std::string url;
};

/// A recipe process the manager launched; the pid is absent while its slot is only reserved.
/// Its group is ended through `group`, which outlives the worker's handle, never by the id.
struct GepaWorkerState {
  std::optional<std::uint32_t> pid;
  ChildGroup group;
};

/// The in-memory spool of one run; nothing fills it yet.
struct RunSpoolState {
  std::vector<nlohmann::json> events;
  bool flag = false;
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
  /// How long a started service has to publish its address, and then to answer healthy.
  std::chrono::milliseconds discovery_timeout = std::chrono::seconds(60);
  std::chrono::milliseconds readiness_timeout = std::chrono::seconds(60);
  /// Both waits look again this often.
  std::chrono::milliseconds poll_interval{50};
  /// The pause between SIGTERM and SIGKILL when process groups are ended.
  std::chrono::milliseconds kill_pause{500};
};

/// How often the runtime was changed (installed, started, stopped, uninstalled) in this process,
/// 0 at start-up. What the application keeps about the installed runtime, such as the evaluation
/// module's readiness report, notes the count when it learns something and drops it once the
/// count has moved: the runtime it asked about may be gone or new. Thread-safe.
std::uint64_t runtime_changes();

/// The lock a whole start, stop, uninstall or installation of the runtime holds. Letting go of it
/// counts a change of the runtime (runtime_changes), whatever the operation did, even
/// in part, and whoever asked for it (the plugin's actions, the page's sidecar commands, the
/// application's set-up): what was learnt about the runtime before, such as the evaluation
/// module's readiness, may no longer hold.
class LifecycleLock {
 public:
  void lock() { mutex_.lock(); }
  void unlock();

 private:
  std::mutex mutex_;
};

/// Lists the most recently updated optimizer runs (at most 500), for the active-run check.
using RunLister = std::function<std::vector<OptimizerRunRecord>()>;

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
  /// The runs whose recipe process runs (a reserved slot without a process is left out).
  std::vector<std::string> active_gepa_run_ids() override;
  void start() override { start_runtime(); }
  void stop() override { stop_runtime(); }
  /// uninstall_version over the attached run lister (no runs are looked at without one).
  void uninstall(const std::string& version) override;
  /// The first of the attached lister's runs that is active and pinned to `version`.
  std::optional<std::string> active_run_for_version(const std::string& version) override;
  /// The store the active-run checks list runs from; set once by the application's set-up.
  void attach_run_lister(RunLister lister);

  // --- the runtime (runtime.cpp) --------------------------------------------------------------

  /// Starts the selected version behind the authenticating proxy, waits until it answers
  /// healthy, performs the capability handshake and writes capabilities.json and env.sh. A
  /// runtime of the selected version that already answers is returned as it is.
  OptimizerSidecarStatus start_runtime();
  /// Ends every recipe process and the runtime, then publishes the refreshed status.
  OptimizerSidecarStatus stop_runtime();
  /// Ends every recipe process and the runtime without touching the status.
  void abort_runtime();
  /// Ends the runtime service an earlier start left running (killed together with its process
  /// watcher): the one recorded in runtime-processes.jsonl of the home and whatever carries its
  /// mark, never a process that does not. For the application's start-up. Returns how many
  /// processes were ended.
  std::size_t end_left_behind_runtime();
  /// Refuses while a run of `runs` (most recent first) is active and pinned to `version`;
  /// otherwise stops the runtime when it runs the selected `version`, removes the version and,
  /// when it was selected, the selection, capabilities.json and env.sh; answers the refreshed
  /// status.
  OptimizerSidecarStatus uninstall_version(const std::string& version, const RunLister& runs);
  /// The handshake against the registered runtime: the capability object with its digest.
  nlohmann::json fetch_handshake_capabilities();
  /// Writes capabilities.json (indented, sorted keys).
  void store_handshake_capabilities(const nlohmann::json& capabilities);
  /// Whether a runtime is registered (its process may have ended since).
  bool runtime_attached();
  /// The attached runtime's proxy URL and key, if any.
  std::optional<std::pair<std::string, std::string>> runtime_coordinates();
  /// The process group of the attached runtime's service, if one is held.
  std::optional<pid_t> runtime_process_group();

  // --- run pins and recipe processes (pins.cpp) -----------------------------------------------

  /// Creates the run's memory spool unless it exists.
  void ensure_memory_spool(const std::string& run_id);
  bool has_memory_spool(const std::string& run_id);
  /// Starts the runtime's GEPA command for the run (see pins.h), marked for `mark_owner` (the
  /// run's processes' owner, optimizers/runs/run_processes.h); the child leads its own group.
  Child spawn_gepa_recipe(const std::string& run_id, const std::filesystem::path& working_dir,
                          const std::filesystem::path& config_path, UniqueFd std_out, UniqueFd std_err,
                          const std::string& openai_key, const std::string& mark_owner);
  /// Forgets the run's recipe process and ends its group when it has one.
  void terminate_gepa_recipe(const std::string& run_id);
  void release_gepa_recipe(const std::string& run_id) { terminate_gepa_recipe(run_id); }
  /// Reserves the run's slot without a process (as a launch does first); false when taken.
  bool reserve_gepa_slot(const std::string& run_id);

  struct Token {};
  OptimizerManager(Token, std::filesystem::path home, ManagerOptions options);

 private:
  /// Creates the home as a folder of mode 0700, or narrows it to 0700 when it was wider.
  void make_private_home();
  /// Spawns the service of `record` and waits for its heartbeat; ends it on any failure.
  LaunchedUpstream launch_upstream(const OptimizerSidecarVersion& record);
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

  LifecycleLock lifecycle_lock_;
  std::mutex gepa_workers_mutex_;
  std::map<std::string, GepaWorkerState> gepa_workers_;
  std::mutex runtime_slot_mutex_;
  std::optional<SidecarRuntime> runtime_slot_;
  std::mutex spools_mutex_;
  std::map<std::string, RunSpoolState> spools_;
  http::Client http_client_;
  std::mutex run_lister_mutex_;
  RunLister run_lister_;

  mutable std::mutex diagnostics_mutex_;
  std::shared_ptr<diagnostics::DiagnosticsService> diagnostics_;
};

/// The edits that keep the application's secret-bearing variables from an installation's
/// children: every variable whose name ends in "_TOKEN" or "_API_KEY" (the recipe credentials
/// and ORVEX_OPTIMIZER_API_KEY among them) is removed.
void strip_secret_environment(SpawnOptions& options);

/// Python writes no bytecode caches into the installed runtime for a child with these edits, so
/// the runtime tree stays as installation recorded it (see verify_runtime_tree). Every child that
/// runs the runtime's Python gets them: the service, the recipe processes, the installation's
/// proofs and the evaluation module's children.
void keep_runtime_tree_unwritten(SpawnOptions& options);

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
