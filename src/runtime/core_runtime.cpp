/*
 * Opens the application's storage, tidies what earlier runs left behind, builds the services on
 * top and publishes events. open() does the work that can fail and hands the parts to from_parts,
 * which fills in missing ones and constructs the runtime. Afterwards the publishing methods share
 * one path: a write is committed to the database first, then its event is sent on the broadcast,
 * and the forwarder task passes it to the page. The research-agent methods and persistence() only
 * hand work or shared members on.
 */
#include "runtime/core_runtime.h"

#include <iostream>
#include <utility>

#include "config/backend.h"
#include "core/error.h"
#include "core/report.h"
#include "data/staging.h"
#include "instance/instance.h"
#include "optimizers/eval_candidates/eval_candidates.h"
#include "runtime/event_forwarder.h"
#include "storage/database.h"
#include "visuals/backfill.h"

namespace orvex::runtime {

namespace {

// Rewrites stored visual bindings of an older shape once, on a connection of its own, before
// any service that reads visuals exists.
void canonicalize_visual_bindings(const storage::Database& database) {
  visuals::BackfillResult result = with_context("canonicalize persisted visual bindings", [&] {
    storage::Connection conn = storage::connect(database.path());
    return visuals::canonicalize_persisted_bindings(conn, std::cerr);
  });
  // A pass that changed nothing stays silent: 40 scanned with 0 upgraded and 0 refused prints
  // nothing, while 3 upgraded prints "visual bindings backfill scanned 40, upgraded 3, refused 0".
  if (result.upgraded != 0 || result.refused != 0) {
    report("visual bindings backfill scanned " + std::to_string(result.scanned) + ", upgraded " +
           std::to_string(result.upgraded) + ", refused " + std::to_string(result.refused));
  }
}

// What sealing a report asks of the visual registry: a visual's current revision and its seals.
class RegistryVisualSeals final : public report_registry::VisualSeals {
 public:
  // Keeps a reference, so the registry has to outlive this adapter. CoreRuntime declares
  // visual_registry before reports, which means it is destroyed after the report registry that was
  // given the adapter.
  explicit RegistryVisualSeals(const visual_registry::VisualRegistry& visuals) : visuals_(visuals) {}
  std::int64_t current_revision(std::string_view visual_id) const override {
    return visuals_.get(visual_id).current_revision;
  }
  std::vector<visuals::VisualSeal> list_seals(std::string_view visual_id) const override {
    return visuals_.list_seals(std::string(visual_id));
  }
  visuals::VisualSealBundle get_seal(std::string_view receipt_digest) const override {
    return visuals_.get_seal(receipt_digest);
  }

 private:
  const visual_registry::VisualRegistry& visuals_;
};

}  // namespace

std::shared_ptr<CoreRuntime> CoreRuntime::open(const std::filesystem::path& data_root,
                                               std::shared_ptr<optimizers::manager::OptimizerManager> optimizer_manager,
                                               Opener opener) {
  storage::Storage storage = storage::Storage::open(data_root);
  // Staging folders that imports killed mid-way left behind go now; live ones stay.
  data::remove_abandoned_staging(data::DataStore::staging_root_of(storage.content_store_root));
  // So do the candidate sets whose staging died, at the desktop's start; a set being staged
  // carries its writer's mark and stays.
  if (opener == Opener::desktop) optimizers::eval_candidates::sweep_unfinished_sets();
  canonicalize_visual_bindings(storage.database);
  // A profile without a built-in route keeps the application from starting until corrected.
  config::ResolvedBackend backend = with_context("resolve Orvex backend", [] { return config::resolve(); });
  // The research-agent client exists only with a key; without one the runtime waits for a
  // reload that brings one.
  std::shared_ptr<cloud::vantel::VantelRuntime> vantel;
  if (backend.api_key) {
    vantel = with_context("configure the hosted research-agent runtime", [&] {
      return cloud::vantel::VantelRuntime::configured(backend.backend_url, *backend.api_key,
                                                      cloud::vantel::kVantelRequestTimeout);
    });
  }
  return from_parts(std::move(storage), std::move(optimizer_manager), std::move(vantel));
}

std::shared_ptr<CoreRuntime> CoreRuntime::from_parts(storage::Storage storage,
                                                     std::shared_ptr<optimizers::manager::OptimizerManager> optimizer_manager,
                                                     std::shared_ptr<cloud::vantel::VantelRuntime> vantel) {
  // Both shared pointers are filled in here because the constructor relies on them: it
  // dereferences the optimizer manager, and the provider manager and the service are built on the
  // research-agent runtime.
  if (!vantel) vantel = std::make_shared<cloud::vantel::VantelRuntime>();
  if (!optimizer_manager) optimizer_manager = optimizers::manager::OptimizerManager::create();
  storage::CommittedEvents events;
  {
    // The receiving end made with the channel is released at once: receivers subscribe later.
    auto channel = storage::EventBroadcast::create(kEventCapacity);
    events = std::move(channel.first);
  }
  return std::make_shared<CoreRuntime>(Token{}, std::move(storage), std::move(events), std::move(optimizer_manager),
                                       std::move(vantel));
}

std::shared_ptr<CoreRuntime> CoreRuntime::open_default(
    std::shared_ptr<optimizers::manager::OptimizerManager> optimizer_manager, Opener opener) {
  return open(instance::data_root(), std::move(optimizer_manager), opener);
}

// Members are initialized in the order the class declares them, not in the order of this list, so
// each may use only those declared earlier. The _in suffix matters: storage_in is moved from by
// the first initializer, and later ones read the member storage. events_in is passed to optimizers
// before it is moved into events, so events has to stay declared after optimizers. The diagnostics
// folder sits beside the database file: for /d/app.db it is /d/diagnostics.
CoreRuntime::CoreRuntime(Token, storage::Storage storage_in, storage::CommittedEvents events_in,
                         std::shared_ptr<optimizers::manager::OptimizerManager> optimizer_manager_in,
                         std::shared_ptr<cloud::vantel::VantelRuntime> vantel_in)
    : storage(std::move(storage_in)),
      journal(storage.database, session::ensure_placeholder_session),
      store_root(storage.content_store_root),
      visual_registry(storage.database, storage.content_store()),
      reports(storage.database, storage.content_store(), std::make_shared<RegistryVisualSeals>(visual_registry)),
      data(store_root, storage.database),
      optimizer_manager(std::move(optimizer_manager_in)),
      optimizers(storage.database, journal, &visual_registry, events_in, optimizer_manager),
      plugins(plugins::PluginRegistry::in_data_root(storage.database.path().parent_path())),
      diagnostics(diagnostics::DiagnosticsService::create(storage.database,
                                                          storage.database.path().parent_path() / "diagnostics")),
      vantel(std::move(vantel_in)),
      vantel_providers(std::make_shared<cloud::vantel::VantelProviderManager>(vantel, storage.database, diagnostics)),
      sessions(storage.database),
      runs(storage.database),
      events(std::move(events_in)),
      vantel_service(storage.database, events, diagnostics, vantel, vantel_providers) {
  // The diagnostics service goes to the optimizer service, the visual registry and the optimizer
  // manager, in that order, each into its set-once slot (the manager's comes here with it).
  optimizers.attach_diagnostics(diagnostics);
  // The visual registry and the optimizer service are declared ahead of diagnostics, so they are
  // built without it and get it once it exists.
  visual_registry.attach_diagnostics(diagnostics);
  optimizer_manager->attach_diagnostics(diagnostics);
}

storage::AppEvent CoreRuntime::append_and_broadcast(const storage::EventAppend& append) const {
  // A send before the append could show the page an event that is not stored if the append then
  // failed. The send is unconditional, so for a repeated remote delivery the event already held
  // goes out again.
  storage::AppEvent stored = journal.append(append);
  events.send(stored);
  return stored;
}

storage::AppEvent CoreRuntime::append_and_broadcast(session::PageEmitter&, const storage::EventAppend& append) const {
  return append_and_broadcast(append);
}

void CoreRuntime::broadcast_committed(const std::optional<storage::AppEvent>& event) const {
  if (event) events.send(*event);
}

data::ContainerDeployment CoreRuntime::register_container(const data::ContainerUpsert& upsert) const {
  // If the write throws, no event is sent. The qualifier data:: still names the namespace although
  // a member is called data, because lookup before :: ignores objects.
  data::ContainerWrite written = data.upsert_container(upsert);
  events.send(std::move(written.event));
  // A member of a local is not moved implicitly on return, so without std::move the record would
  // be copied.
  return std::move(written.container);
}

data::ContainerDeployment CoreRuntime::update_container_hydration(std::string_view container_id,
                                                                  std::string_view status,
                                                                  const nlohmann::json& health,
                                                                  const nlohmann::json& metadata,
                                                                  const std::optional<std::string>& task_family) const {
  data::ContainerWrite written = data.update_container_hydration(container_id, status, health, metadata, task_family);
  events.send(std::move(written.event));
  return std::move(written.container);
}

data::ContainerDeployment CoreRuntime::update_container_last_rollout(std::string_view container_id,
                                                                     std::string_view rollout_id) const {
  data::ContainerWrite written = data.update_container_last_rollout(container_id, rollout_id);
  events.send(std::move(written.event));
  return std::move(written.container);
}

Task<void> CoreRuntime::spawn_forwarder(std::shared_ptr<session::PageEmitter> page) const {
  // Subscribing here, on the caller's thread, means events sent before the pool starts the task
  // wait in the receiver, up to the 512 the broadcast keeps; subscribing inside the task would
  // miss them.
  storage::EventBroadcast::Receiver receiver = events.subscribe();
  // The task holds the receiver and the page until the broadcast closes, then releases both.
  auto state =
      std::make_shared<std::pair<storage::EventBroadcast::Receiver, std::shared_ptr<session::PageEmitter>>>(
          std::move(receiver), std::move(page));
  // The lambda captures no pointer to the runtime. One that kept the runtime alive would also keep
  // its sender in events, and the broadcast the loop waits on would not close.
  return process_pool().spawn_blocking([state]() mutable {
    forward_events(std::move(state->first), *state->second);
    // Lets go of the page as soon as forwarding ends, not when the pool destroys the closure; the
    // lambda is mutable for this reset.
    state.reset();
  });
}

storage::AppEvent CoreRuntime::bootstrap(session::PageEmitter& page) const {
  storage::CoreDiagnostics diagnostics_now = storage.diagnostics();
  storage::EventAppend append;
  append.source = storage::EventSource::System;
  append.kind = "runtime.ready";
  append.payload = {{"databasePath", diagnostics_now.database_path},
                    {"journalHead", diagnostics_now.journal_head},
                    {"schemaVersion", diagnostics_now.schema_version}};
  return with_context("emit runtime.ready", [&] { return append_and_broadcast(page, append); });
}

bool CoreRuntime::start_vantel_provider(const cloud::vantel::VantelSessionBinding& binding) const {
  return vantel_service.start_provider(binding);
}

std::size_t CoreRuntime::resume_vantel_providers_inner(bool reconcile) const {
  return vantel_service.resume_providers(reconcile);
}

void CoreRuntime::reload_vantel_config() const { vantel_service.reload_config(); }

// Each call builds a new wrapper, handed the same database handle, event sender and diagnostics
// service that the runtime itself uses.
session::SessionPersistence CoreRuntime::persistence() const {
  return session::SessionPersistence(session::PersistenceRuntime{storage.database, events, diagnostics});
}

}  // namespace orvex::runtime
