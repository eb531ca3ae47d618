// The research-agent side of the application's runtime: what connects the Vantel runtime and its
// providers to the stored sessions, the runs and the page's event broadcast. It starts the
// provider of one bound session with its relay onto the broadcast, resumes every bound session
// after start-up (first settling the runs a previous process left active) or after a
// reconfiguration, and applies a changed backend configuration by stopping every provider,
// replacing or clearing the client and resuming. The page commands of the research agent run
// on it too (api.h).
//
// A small value over shared handles: cheap to copy, safe from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "cloud/vantel/client.h"
#include "cloud/vantel/ingestion.h"
#include "config/backend.h"
#include "diagnostics/service.h"
#include "session/records.h"
#include "session/run_service.h"
#include "session/session_service.h"
#include "storage/app_event.h"
#include "storage/committed_events.h"
#include "storage/database.h"

namespace orvex::cloud::vantel {

/// Resolves the effective backend afresh (config::resolve in the application).
using BackendResolver = std::function<config::ResolvedBackend()>;

/// The details a run interrupted by the start-up reconciliation carries.
inline constexpr std::string_view kRestartReason = "desktop_restart_reconciliation";

class VantelService {
 public:
  VantelService(storage::Database database, storage::CommittedEvents events,
                std::shared_ptr<diagnostics::DiagnosticsService> diagnostics, std::shared_ptr<VantelRuntime> runtime,
                std::shared_ptr<VantelProviderManager> providers, BackendResolver resolve = config::resolve);

  /// Starts the provider of `binding` and, when a new one started, its relay onto the
  /// broadcast. False while the session's poll task still runs (no relay then). Throws what
  /// VantelProviderManager::start throws.
  bool start_provider(const VantelSessionBinding& binding) const;

  /// Starts a provider for every bound research-agent session among the 2000 most recently
  /// updated (not closed, kind word "vantel", a remote id, a research-agent target), in that
  /// order; with `reconcile`, settles each one's active run first. Returns how many started;
  /// the first failure ends the walk and is thrown.
  std::size_t resume_providers(bool reconcile) const;

  /// Settles the active run a previous process left: an "accepted" command receipt of the run
  /// fails ("desktop restarted before command receipt was persisted") and the run is
  /// interrupted with {"reason": "desktop_restart_reconciliation"}.
  void reconcile_active_run(const session::SessionRecord& session) const;

  /// Applies the current backend configuration: "resolve Orvex backend" over a resolution
  /// failure (nothing touched); every provider stopped (an ingestion task that had failed was
  /// reported when it failed and does not hold the reload up); without a key the client slot
  /// emptied; otherwise a new client (a failure keeps the old one, providers stay stopped) and
  /// every bound session resumed without reconciliation.
  void reload_config() const;

  session::SessionService sessions() const { return session::SessionService(database_); }
  session::RunService runs() const { return session::RunService(database_); }
  /// Sends a committed event on the broadcast; nothing when absent or when nobody listens.
  void publish(const std::optional<storage::AppEvent>& event) const;

  const storage::Database& database() const { return database_; }
  VantelRuntime& runtime() const { return *runtime_; }
  VantelProviderManager& providers() const { return *providers_; }
  const std::shared_ptr<diagnostics::DiagnosticsService>& diagnostics() const { return diagnostics_; }

 private:
  storage::Database database_;
  storage::CommittedEvents events_;
  std::shared_ptr<diagnostics::DiagnosticsService> diagnostics_;
  std::shared_ptr<VantelRuntime> runtime_;
  std::shared_ptr<VantelProviderManager> providers_;
  BackendResolver resolve_;
};

}  // namespace orvex::cloud::vantel
