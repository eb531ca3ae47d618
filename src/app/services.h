// The objects that start-up shares with page commands on behalf of services above the command
// areas: what follows a saved backend change, what the About view compares against the runtime
// contract table, and the container hydrator wired to the live-evaluation checks and the
// configured capability declarations; and the terminals' place in the application's exit. Each
// is safe to use from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "cloud/account_client.h"
#include "config/backend_settings_observer.h"
#include "data/container_hydration.h"
#include "runtime/core_runtime.h"
#include "runtime/supervisor.h"
#include "scope/commands.h"
#include "session/page_emitter.h"
#include "session/persistence.h"
#include "session/runtime_install_state.h"
#include "storage/database.h"
#include "terminal/terminal_manager.h"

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

/// The release channel of the optimizer plugin as its registry file records it: true only for
/// a readable registry (an object with a text "pluginId" and a boolean "enabled", no key twice)
/// whose "releaseChannel" is exactly "dev". Never throws.
bool registry_selects_dev_channel(const std::filesystem::path& registry_file);

/// The installed state the About view compares against. The optimizer manager does not exist
/// yet, so no optimizer runtime is ever installed.
class InstallStateOnDisk final : public session::RuntimeInstallState {
 public:
  /// Reads "plugins/optimizers.json" under `data_root` at every call.
  explicit InstallStateOnDisk(std::filesystem::path data_root) : data_root_(std::move(data_root)) {}

  bool dev_channel() const override;
  std::optional<std::string> installed_optimizer_version() const override;

 private:
  std::filesystem::path data_root_;
};

/// What a change of a conversation's folders stops. No agent process runs without the agent
/// session manager, so closing a conversation moves its session to closed (event source codex,
/// detail {"source": "codex_manager"}) and publishes that change; a refused or failed transition
/// is reported and ignored. The agent session manager takes this place when it arrives.
class SessionCloser final : public scope::AgentCloser {
 public:
  explicit SessionCloser(session::SessionPersistence sessions) : sessions_(std::move(sessions)) {}
  void close(const std::string& session_id) override;

 private:
  session::SessionPersistence sessions_;
};

/// The hydrator's live-evaluation checks: the visual area's family classification and binding.
data::LiveEvalHooks live_eval_hooks();

/// The container hydrator of the application: the live-evaluation checks, and the capability
/// declarations of config.toml read afresh at each hydration.
std::shared_ptr<data::ContainerHydrator> make_container_hydrator();

/// The terminal manager of the application: every terminal's events go to `page` as
/// "terminal:event", each reader waiting for the page to take its events in.
std::shared_ptr<terminal::TerminalManager> make_terminal_manager(std::shared_ptr<session::PageEmitter> page);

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

}  // namespace orvex::app
