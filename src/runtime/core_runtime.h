// CoreRuntime is the one object that owns the application's stores and services: the storage,
// the event journal, the data store, the session and run services, the diagnostics service and the
// broadcast on which committed events travel to the page. It is opened once on the data root,
// held through a shared pointer by whoever opened it (the desktop's set-up, or the trace import
// tool without any window) and shared with page commands as a shared object.
//
// Beyond assembling its members it only publishes events: an event is journaled and committed
// first, then sent on `events`, where the forwarder (event_forwarder.h) picks it up for the page.
// The object never changes after construction and every member is safe for concurrent use, so
// it is shared across threads without a lock. Nothing closes it: each database operation opens
// its own connection, and the broadcast closes when the last sender is released.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "cloud/vantel/ingestion.h"
#include "cloud/vantel/service.h"
#include "core/worker_pool.h"
#include "data/data_store.h"
#include "diagnostics/service.h"
#include "optimizers/manager/manager.h"
#include "optimizers/runs/service.h"
#include "plugins/registry.h"
#include "report_registry/registry.h"
#include "session/persistence.h"
#include "session/run_service.h"
#include "session/session_service.h"
#include "storage/app_event.h"
#include "storage/committed_events.h"
#include "storage/journal.h"
#include "storage/storage.h"
#include "visual_registry/visual_registry.h"

namespace orvex::runtime {

/// How many events the broadcast keeps for a receiver that falls behind.
inline constexpr std::size_t kEventCapacity = 512;

/// Who opens the runtime: the desktop application, which also sweeps what its own earlier
/// starts left unfinished (evaluation candidate sets), or a tool beside it, which leaves that to
/// the desktop. Both remove what killed writers left in the content store.
enum class Opener { desktop, tool };

class CoreRuntime {
 public:
  /// Opens the runtime on `data_root`: lays out the data root and opens and migrates the
  /// database (storage errors unchanged), removes what killed writers left in the content store
  /// (and, for the desktop, candidate sets whose staging died; a live staging's set stays),
  /// rewrites stored visual bindings of an older shape (failures under "canonicalize persisted
  /// visual bindings"; a summary line on standard error when a row was upgraded or refused),
  /// resolves the backend configuration ("resolve Orvex backend" over the cause: an unknown
  /// profile fails here), then assembles the services with from_parts. The first failure ends
  /// the sequence; folders created, migrations applied and rows upgraded stay.
  /// `optimizer_manager` is the application's one optimizer manager, shared with the optimizer
  /// service; when none is given one is made on its default home (ORVEX_OPTIMIZER_HOME, else
  /// "optimizers" under the state root).
  static std::shared_ptr<CoreRuntime> open(
      const std::filesystem::path& data_root,
      std::shared_ptr<optimizers::manager::OptimizerManager> optimizer_manager = nullptr,
      Opener opener = Opener::desktop);

  /// open() on instance::data_root(): the data root that orvex-desktop uses.
  static std::shared_ptr<CoreRuntime> open_default(
      std::shared_ptr<optimizers::manager::OptimizerManager> optimizer_manager = nullptr,
      Opener opener = Opener::desktop);

  /// Assembles every member from an opened storage, the optimizer manager (one on its default
  /// home when none is given) and the research-agent runtime (one without a client when none
  /// is given). Cannot fail. The event
  /// broadcast has no receiver yet: events sent before the first subscription reach nobody.
  static std::shared_ptr<CoreRuntime> from_parts(storage::Storage storage,
                                                 std::shared_ptr<optimizers::manager::OptimizerManager> optimizer_manager,
                                                 std::shared_ptr<cloud::vantel::VantelRuntime> vantel = nullptr);

  CoreRuntime(const CoreRuntime&) = delete;
  CoreRuntime& operator=(const CoreRuntime&) = delete;

  // Members, built in this order and released in the reverse. Services still to come take
  // their place in this list where marked, one line each.

  /// The content store's root and the shared database handle.
  storage::Storage storage;
  /// The event journal over the shared database handle.
  storage::EventJournal journal;
  /// The content store's root (the folder "store" in the data root), as in `storage`.
  std::filesystem::path store_root;
  /// The visual registry over the database and the content store; the diagnostics service is
  /// attached to it once built.
  visual_registry::VisualRegistry visual_registry;
  /// The report registry over the database and the content store; sealing pins visual blocks
  /// through the visual registry's seal lookups.
  report_registry::ReportRegistry reports;
  /// Traces, trace bundles, projections and usage entries.
  orvex::data::DataStore data;
  /// The one optimizer manager: the local optimizer runtime's home, versions and status. Its
  /// diagnostics slot is filled with `diagnostics` once that is built.
  std::shared_ptr<optimizers::manager::OptimizerManager> optimizer_manager;
  /// The optimizer service: the one store of optimizer runs, over the database, the journal and
  /// the visual registry, with the shared optimizer manager and a sender of `events`.
  optimizers::OptimizerService optimizers;
  /// The plugin registry on the data root's plugins/optimizers.json.
  plugins::PluginRegistry plugins;
  /// The diagnostics service, with its folder "diagnostics" in the data root: where every
  /// service reports its diagnostics. Started by the application's start-up, not here.
  std::shared_ptr<diagnostics::DiagnosticsService> diagnostics;
  /// The hosted research-agent runtime: its client slot (empty without an API key) and pollers.
  std::shared_ptr<cloud::vantel::VantelRuntime> vantel;
  /// The research-agent provider manager over `vantel` and the database.
  std::shared_ptr<cloud::vantel::VantelProviderManager> vantel_providers;
  /// Session records.
  session::SessionService sessions;
  /// Run records and command receipts.
  session::RunService runs;
  /// The sending side of the AppEvent broadcast (capacity kEventCapacity).
  storage::CommittedEvents events;
  /// The research-agent operations over `vantel`, `vantel_providers`, the sessions, runs and
  /// `events`; the research-agent page commands run on it.
  cloud::vantel::VantelService vantel_service;

  /// Journals `append` in an immediate transaction of its own and, once it has committed,
  /// sends a copy of the stored event on `events` (a send without receivers is dropped). Returns
  /// the stored event (for a repeated remote delivery, the event already held). A journal
  /// failure is thrown and nothing is sent.
  storage::AppEvent append_and_broadcast(const storage::EventAppend& append) const;

  /// As the one above, for callers that hold the page emitter. The event reaches the page
  /// through the forwarder only; nothing is emitted here directly.
  storage::AppEvent append_and_broadcast(session::PageEmitter& page, const storage::EventAppend& append) const;

  /// Sends an event that the caller has already journaled and committed; nothing when absent.
  void broadcast_committed(const std::optional<storage::AppEvent>& event) const;

  /// Registers a container through the data store and, once the write has committed, sends
  /// its "container.registered" event on `events`. Returns the record.
  data::ContainerDeployment register_container(const data::ContainerUpsert& upsert) const;
  /// Stores a probe result, then sends "container.probed". Fails with "container not found:
  /// {id}" (nothing sent).
  data::ContainerDeployment update_container_hydration(std::string_view container_id, std::string_view status,
                                                       const nlohmann::json& health, const nlohmann::json& metadata,
                                                       const std::optional<std::string>& task_family) const;
  /// Records the rollout last started on the container, then sends "container.rollout.completed".
  /// Fails with "container not found: {id}" (nothing sent).
  data::ContainerDeployment update_container_last_rollout(std::string_view container_id,
                                                          std::string_view rollout_id) const;

  /// Subscribes a receiver to `events` now and starts the forwarder on the process pool; it
  /// sends every event to `page` until the broadcast closes (see event_forwarder.h). The task
  /// may be dropped: it runs on by itself.
  Task<void> spawn_forwarder(std::shared_ptr<session::PageEmitter> page) const;

  /// The start-up event: reads the storage diagnostics and journals and broadcasts
  /// "runtime.ready" (source system) with {"databasePath", "journalHead", "schemaVersion"},
  /// the journal head read before the append. A failure of the diagnostics is thrown as it is;
  /// a failure of the append as "emit runtime.ready" over its cause.
  storage::AppEvent bootstrap(session::PageEmitter& page) const;

  /// Starts the provider of one bound research-agent session and its relay onto `events`: true
  /// when a new one started, false while its poll task still runs.
  bool start_vantel_provider(const cloud::vantel::VantelSessionBinding& binding) const;
  /// Starts the provider of every bound research-agent session; with `reconcile` (at start-up)
  /// the runs a previous process left active are settled first. Returns how many started.
  std::size_t resume_vantel_providers_inner(bool reconcile) const;
  /// Applies a changed backend configuration to the research-agent runtime: every provider
  /// stopped, the client replaced or cleared, the providers resumed.
  void reload_vantel_config() const;

  /// The session persistence wrapper of the agent side, attached to this runtime's database,
  /// event broadcast and diagnostics.
  session::SessionPersistence persistence() const;

 private:
  struct Token {};

 public:
  /// Use from_parts(); public only for make_shared.
  CoreRuntime(Token, storage::Storage storage, storage::CommittedEvents events,
              std::shared_ptr<optimizers::manager::OptimizerManager> optimizer_manager,
              std::shared_ptr<cloud::vantel::VantelRuntime> vantel);
};

}  // namespace orvex::runtime
