/*
 * Connects stored research-agent sessions to running providers and moves them all to a new backend
 * configuration. Control funnels into start_provider, reached through resume_providers from
 * start-up and reload alike. A started provider writes committed events into a bounded channel,
 * and a relay task forwards them to the same broadcast that publish uses. On a reload the order is
 * fixed: resolve, stop, replace the client, resume.
 */
#include "cloud/vantel/service.h"

#include <utility>

#include "core/error.h"
#include "core/report.h"
#include "core/worker_pool.h"
#include "session/runtime_target.h"

namespace orvex::cloud::vantel {

namespace {

// The limit counts sessions before filtering, so closed or unrelated ones use it up: if 1990 of
// the 2000 listed are closed, at most 10 providers start.
constexpr std::int64_t kSessionScan = 2000;

}  // namespace

VantelService::VantelService(storage::Database database, storage::CommittedEvents events,
                             std::shared_ptr<diagnostics::DiagnosticsService> diagnostics,
                             std::shared_ptr<VantelRuntime> runtime, std::shared_ptr<VantelProviderManager> providers,
                             BackendResolver resolve)
    : database_(std::move(database)),
      events_(std::move(events)),
      diagnostics_(std::move(diagnostics)),
      runtime_(std::move(runtime)),
      providers_(std::move(providers)),
      resolve_(std::move(resolve)) {}

void VantelService::publish(const std::optional<storage::AppEvent>& event) const {
  if (event) events_.send(*event);
}

bool VantelService::start_provider(const VantelSessionBinding& binding) const {
  auto [journal, committed] = JournalEvents::bounded(128);
  RuntimeKind kind = binding.is_async ? RuntimeKind::Async : RuntimeKind::Sync;
  bool started = providers_->start(binding, provider_poll_config(), std::move(journal), kind);
  // The relay exists only for a provider that really started; otherwise the receiving end is
  // dropped on return. It holds its own copy of the broadcast handle, so it does not depend on
  // this service object staying alive.
  if (started) {
    // The relay ends by itself once the ingestion task has ended and its queue is drained.
    process_pool().spawn_blocking([committed = std::move(committed), events = events_]() mutable {
      relay_events(std::move(committed), events);
    });
  }
  return started;
}

std::size_t VantelService::resume_providers(bool reconcile) const {
  std::size_t started = 0;
  for (const session::SessionRecord& session : sessions().list(kSessionScan)) {
    const auto* target = std::get_if<session::VantelTarget>(&session.target.value());
    // The kind word and the held target type are tested separately, and a record where they
    // disagree is skipped. Past this line target is not null and remote_id is set.
    if (session.status == "closed" || session.target.kind_word() != "vantel" || !session.remote_id || !target) continue;
    // Settled before the start, so the interruption is stored ahead of anything the new provider
    // writes.
    if (reconcile) reconcile_active_run(session);
    VantelSessionBinding binding{session.id, *session.remote_id, session.title,
                                 target->mode == session::VantelMode::Async};
    if (start_provider(binding)) ++started;
  }
  return started;
}

void VantelService::reconcile_active_run(const session::SessionRecord& session) const {
  if (!session.active_run_id) return;
  std::optional<session::RunRecord> run = runs().get(*session.active_run_id);
  if (!run) return;
  // The key is tested first because operator[] on a mutable JSON object would insert a null for a
  // missing key.
  const nlohmann::json* command_id = run->metadata.is_object() && run->metadata.contains("commandId")
                                         ? &run->metadata["commandId"]
                                         : nullptr;
  if (command_id && command_id->is_string()) {
    std::optional<session::CommandReceiptRecord> receipt = runs().command_receipt(command_id->get<std::string>());
    if (receipt && receipt->status == "accepted") {
      publish(runs()
                  .resolve_command(receipt->command_id, "failed",
                                   {{"error", "desktop restarted before command receipt was persisted"}}, std::nullopt)
                  .event);
    }
  }
  // Runs whatever became of the receipt: a run without a commandId, or with a receipt already
  // settled, is interrupted too.
  publish(runs()
              .transition(run->id, session::RunStatus::Interrupted, nlohmann::json{{"reason", kRestartReason}},
                          storage::EventSource::Vantel)
              .event);
}

void VantelService::reload_config() const {
  config::ResolvedBackend backend = with_context("resolve Orvex backend", [&] { return resolve_(); });
  try {
    // Stopping comes before resuming because start_provider returns false for a session whose poll
    // task still runs, which would leave that session on its old task.
    providers_->shutdown();
  } catch (...) {
    // The failed ingestion task was reported when it failed; the reload goes on without it.
    report("a Vantel ingestion task had failed before the reload: " + to_error(std::current_exception()).chain());
  }
  if (!backend.api_key) {
    runtime_->disable();
    return;
  }
  with_context("reconfigure the Vantel runtime",
               [&] { runtime_->reconfigure(backend.backend_url, *backend.api_key, kVantelRequestTimeout); });
  // No reconciliation here: the active runs belong to this living process and must not be marked
  // as interrupted by a restart.
  with_context("resume Vantel providers after reconfiguration", [&] { resume_providers(false); });
}

}  // namespace orvex::cloud::vantel
