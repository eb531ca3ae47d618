// The objects that start-up shares with page commands on behalf of services above the command
// areas: what follows a saved backend change, what the About view compares against the runtime
// contract table, and the container hydrator wired to the live-evaluation checks and the
// configured capability declarations; and the terminals' place in the application's exit. Each
// is safe to use from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cloud/account_client.h"
#include "config/backend_settings_observer.h"
#include "data/container_hydration.h"
#include "devure/manager.h"
#include "diagnostics/log_index.h"
#include "optimizers/manager/manager.h"
#include "plugins/registry.h"
#include "runtime/core_runtime.h"
#include "runtime/supervisor.h"
#include "scope/commands.h"
#include "session/page_emitter.h"
#include "session/persistence.h"
#include "session/runtime_install_state.h"
#include "storage/database.h"
#include "terminal/terminal_manager.h"
#include "whisper/runtime.h"

namespace orvex::app {

/// What a saved backend change sets off: the cached cloud account snapshot is dropped and the
/// research-agent runtime reloaded from the backend resolved afresh (its providers stopped, the
/// client replaced or cleared, the providers resumed; a failure rejects the update); an entered
/// key drops the snapshot too and records the first pairing.
class BackendSettingsLink final : public config::BackendSettingsObserver {
 public:
  BackendSettingsLink(std::shared_ptr<runtime::CoreRuntime> runtime, std::shared_ptr<cloud::AccountCloudClient> account)
      : runtime_(std::move(runtime)), account_(std::move(account)) {}

  /// Throws "resolve Orvex backend" over the cause when the saved settings do not resolve, or
  /// the reload's failure; the account cache is dropped either way.
  void reload_backend() override;
  /// Drops the account cache and records the first pairing at the current time.
  void api_key_entered() override;

 private:
  std::shared_ptr<runtime::CoreRuntime> runtime_;
  std::shared_ptr<cloud::AccountCloudClient> account_;
};

/// The installed state the About view compares against: the release channel from the plugin
/// registry file under the data root, and the optimizer manager's selected version, both read
/// at every call.
class InstallStateOnDisk final : public session::RuntimeInstallState {
 public:
  InstallStateOnDisk(std::filesystem::path data_root,
                     std::shared_ptr<optimizers::manager::OptimizerManager> optimizer_manager)
      : registry_(plugins::PluginRegistry::in_data_root(data_root)), optimizer_manager_(std::move(optimizer_manager)) {}

  /// True when a readable registry file selects exactly "dev".
  bool dev_channel() const override;
  /// The selected installed optimizer runtime version; none when nothing is selected or the
  /// selection cannot be read.
  std::optional<std::string> installed_optimizer_version() const override;

 private:
  plugins::PluginRegistry registry_;
  std::shared_ptr<optimizers::manager::OptimizerManager> optimizer_manager_;
};

/// The hydrator's live-evaluation checks: the visual area's family classification and binding.
data::LiveEvalHooks live_eval_hooks();

/// The container hydrator of the application: the live-evaluation checks, and the capability
/// declarations of config.toml read afresh at each hydration.
std::shared_ptr<data::ContainerHydrator> make_container_hydrator();

/// The terminal manager of the application: every terminal's events go to `page` as
/// "terminal:event", each reader waiting for the page to take its events in.
std::shared_ptr<terminal::TerminalManager> make_terminal_manager(std::shared_ptr<session::PageEmitter> page);

/// The local inference server as the service supervisor sees it: nothing is started with the
/// application (the server starts on demand); the stop ends the telemetry stream and stops the
/// daemon this application started.
class DevureService final : public runtime::ManagedService {
 public:
  explicit DevureService(std::shared_ptr<devure::DevureManager> manager) : manager_(std::move(manager)) {}

  std::string_view name() const override { return "devure"; }
  void stop() override { manager_->stop_service(); }

 private:
  std::shared_ptr<devure::DevureManager> manager_;
};

/// The optimizer runtime as the service supervisor sees it: nothing starts it here (only a
/// request does); the stop ends every recipe process and the runtime, and never fails.
class OptimizerRuntimeService final : public runtime::ManagedService {
 public:
  explicit OptimizerRuntimeService(std::shared_ptr<optimizers::manager::OptimizerManager> manager)
      : manager_(std::move(manager)) {}

  std::string_view name() const override { return "optimizer"; }
  /// The same report whether the runtime runs or not.
  runtime::ServiceHealth probe() override { return runtime::ServiceHealth{"1", "optimizer runtime starts on request"}; }
  void stop() override {
    try {
      manager_->stop_runtime();
    } catch (...) {
      // Teardown is best effort; what is left shows in the next status.
    }
  }
  void restart() override { stop(); }

 private:
  std::shared_ptr<optimizers::manager::OptimizerManager> manager_;
};

/// The speech runtime as the service supervisor sees it: nothing to start; the stop kills the
/// worker and forgets the loaded model.
class WhisperService final : public runtime::ManagedService {
 public:
  explicit WhisperService(std::shared_ptr<whisper::WhisperManager> manager) : manager_(std::move(manager)) {}

  std::string_view name() const override { return "whisper"; }
  void stop() override { manager_->stop_runtime(); }

 private:
  std::shared_ptr<whisper::WhisperManager> manager_;
};

/// The terminals as the service supervisor stops them at exit: every shell is killed and reaped.
class TerminalShells final : public runtime::ManagedService {
 public:
  explicit TerminalShells(std::shared_ptr<terminal::TerminalManager> terminals) : terminals_(std::move(terminals)) {}

  std::string_view name() const override { return "terminals"; }
  /// Kills every terminal's shell and waits a short while for each to be reaped.
  void stop() override { terminals_->shutdown(); }

 private:
  std::shared_ptr<terminal::TerminalManager> terminals_;
};

/// The diagnostics log index as the service supervisor stops it at exit: its process is ended
/// and the index recorded as stopped. The diagnostics service's indexer starts it, not this.
class LogIndexService final : public runtime::ManagedService {
 public:
  explicit LogIndexService(std::shared_ptr<diagnostics::LogIndex> index) : index_(std::move(index)) {}

  std::string_view name() const override { return "diagnostics-index"; }
  void stop() override { index_->stop(); }

 private:
  std::shared_ptr<diagnostics::LogIndex> index_;
};

}  // namespace orvex::app
