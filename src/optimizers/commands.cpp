/*
 * Binds the page's optimizer commands to methods of the shared OptimizerService by adding one row
 * per command to the registry. A row pairs a parameter list with a handler, and the handlers hold
 * little logic of their own: they fill in a default, build an approver or a page object, and
 * forward. Reads return the service's answer as it is. Handlers that get a RunOutcome pass it
 * through published(), which sends the journaled event and hands back the record, while the recipe
 * start and the refresh get a plain record from their call. Two handlers then ask the page to show
 * the run's visual.
 */
#include "optimizers/commands.h"

#include "approvals/broker.h"
#include "contract/registry.h"
#include "core/json.h"
#include "optimizers/runs/recipe_start.h"
#include "optimizers/runs/service.h"
#include "optimizers/runs/types.h"
#include "session/app_page.h"
#include "storage/committed_events.h"
#include "visual_registry/live_streams.h"

namespace orvex::optimizers {

using namespace contract;
using nlohmann::json;
using storage::CommittedEvents;

namespace {

// The change's journaled event goes to the page after the call committed it. An append's
// "optimizer.run.updated" was sent by the append itself (fixtures, imports, mirrors return it),
// so it is not sent twice.
OptimizerRunRecord published(const CommittedEvents& events, RunOutcome outcome) {
  // The event is optional: an outcome without one sends nothing, and the record is still returned.
  // The outcome arrives as an argument, so the service call has finished or thrown before this
  // line runs, and a change that threw sends no event.
  if (outcome.event && outcome.event->kind != "optimizer.run.updated") events.send(*outcome.event);
  // The record is a member of the by-value parameter, so a plain return would copy it; the move
  // hands it over instead. Nothing may read outcome.run after this.
  return std::move(outcome.run);
}

// Asks the page to show the run's live visual: the first visual reference, if any.
void announce_visual(AppHandle& app, const OptimizerRunRecord& run) {
  for (const OptimizerResourceRef& ref : run.visual_refs) {
    // References of another kind are passed over without ending the search. If the first reference
    // is of another kind and the next two are visuals, the second is announced and the third is
    // never looked at.
    if (ref.kind != "visual") continue;
    try {
      // For a reference with id v1 the page receives
      // {"kind":"visual.show","payload":{"visualId":"v1"}}. The text is built inside the try as
      // well, so a failure to serialise it is swallowed like a failed emit and cannot turn a
      // committed change into an error.
      app.emit("visual:show", orvex::json::dump_compact(json{{"kind", "visual.show"}, {"payload", {{"visualId", ref.id}}}}));
    } catch (const std::exception&) {
      // Best effort: the record is the answer either way.
    }
    // This is reached after a failed emit too, so a later visual is not tried in place of the
    // first.
    return;
  }
}

// The staging request as the page sends it.
void describe_staging_types(CommandRegistry& registry) {
  // This only describes the shape; the request itself is decoded by
  // eval_candidates::stage_request_spec(). The optional fields here are the defaulted ones there,
  // so a field that is added or made optional has to change in both places.
  registry.structure("EvalCandidateSource", "orvex::optimizers::eval_candidates")
      .field("label", "text")
      .field("path", "text")
      .optional_field("entrypoint", "text?")
      .optional_field("kind", "text?")
      .optional_field("baseline", "bool?");
  // The list type refers to the structure above by its name in text, so renaming one string
  // without the other breaks the reference without a compile error.
  registry.structure("EvalStageCandidatesRequest", "orvex::optimizers::eval_candidates")
      .field("session_ref", "text")
      .field("candidates", "[EvalCandidateSource]");
}

}  // namespace

// The registry is filled by side effect and nothing is returned. No service method runs here; the
// handlers run later, when their command is called.
void register_commands(CommandRegistry& registry) {
  // The shapes are described ahead of the rows, whose result strings name types such as
  // OptimizerRunRecord as plain text.
  describe_types(registry);
  describe_staging_types(registry);
  // In this row, as in the ones below, the entries of params line up one to one and in order with
  // the handler's parameters. Adding, removing or moving one means doing the same to the other.
  registry.add({.name = "visual_subscription_ready", .mode = Mode::async, .result = "json"},
               params(shared<OptimizerService>("state"),
                      arg<visual_registry::VisualReadyRequest>("request", visual_registry::visual_ready_request_spec())),
               [](OptimizerService& service, const visual_registry::VisualReadyRequest& request) {
                 return service.record_visual_ready(request);
               });

  // Catalogs.
  registry.add({.name = "optimizers_algorithms_list", .mode = Mode::async, .result = "[json]"},
               params(shared<OptimizerService>("state")),
               [](OptimizerService& service) { return service.list_algorithms(); });
  registry.add({.name = "optimizers_recipes_list", .mode = Mode::async, .result = "[json]"},
               params(shared<OptimizerService>("state")),
               [](OptimizerService& service) { return service.list_recipes(); });

  // Staging of evaluation candidates; the answer is the set's manifest.
  registry.add({.name = "optimizers_stage_eval_candidates", .mode = Mode::async, .result = "json"},
               params(shared<OptimizerService>("state"),
                      arg<eval_candidates::EvalStageCandidatesRequest>("request", eval_candidates::stage_request_spec())),
               [](OptimizerService& service, const eval_candidates::EvalStageCandidatesRequest& request) {
                 return service.stage_eval_candidates(request);
               });

  // Reads.
  registry.add({.name = "optimizers_list", .mode = Mode::async, .result = "[OptimizerRunRecord]"},
               params(shared<OptimizerService>("state"), arg<std::optional<OptimizerQuery>>("query", query_spec())),
               [](OptimizerService& service, const std::optional<OptimizerQuery>& query) {
                 // A missing query becomes a default-constructed one, so the service is handed a
                 // query object in either case.
                 return service.list(query.value_or(OptimizerQuery{}));
               });
  registry.add({.name = "optimizers_get", .mode = Mode::async, .result = "OptimizerRunRecord"},
               params(shared<OptimizerService>("state"), arg<std::string>("optimizer_run_id")),
               [](OptimizerService& service, const std::string& id) { return service.get_run(id); });
  // A missing after_seq is read as 0, while a missing limit stays empty and is left to the
  // service. A call with after_seq 12 and no limit becomes events_after(id, 12, nullopt).
  registry.add({.name = "optimizers_events_after", .mode = Mode::async, .result = "[OptimizerEventEnvelope]"},
               params(shared<OptimizerService>("state"), arg<std::string>("optimizer_run_id"),
                      arg<std::optional<OpaqueUnsigned>>("after_seq"), arg<std::optional<OpaqueInteger>>("limit")),
               [](OptimizerService& service, const std::string& id, std::optional<std::uint64_t> after,
                  std::optional<std::int64_t> limit) { return service.events_after(id, after.value_or(0), limit); });
  // Unlike after_seq above, a missing at_seq is not turned into 0: the service can tell "no
  // position given" from position 0.
  registry.add({.name = "optimizers_get_state", .mode = Mode::async, .result = "OptimizerStateSlice"},
               params(shared<OptimizerService>("state"), arg<std::string>("optimizer_run_id"),
                      arg<std::string>("slice_id"), arg<std::optional<OpaqueUnsigned>>("at_seq")),
               [](OptimizerService& service, const std::string& id, const std::string& slice,
                  std::optional<std::uint64_t> at) { return service.get_state(id, slice, at); });
  // A missing slice list and an empty one reach the service as different values, so this layer
  // must not replace one by the other.
  registry.add({.name = "optimizers_get_state_batch", .mode = Mode::async, .result = "[OptimizerStateSlice]"},
               params(shared<OptimizerService>("state"), arg<std::string>("optimizer_run_id"),
                      arg<std::optional<std::vector<std::string>>>("slices"),
                      arg<std::optional<OpaqueUnsigned>>("at_seq")),
               [](OptimizerService& service, const std::string& id,
                  const std::optional<std::vector<std::string>>& slices,
                  std::optional<std::uint64_t> at) { return service.get_state_batch(id, slices, at); });
  registry.add({.name = "optimizers_relationships", .mode = Mode::async, .result = "[OptimizerRelationship]"},
               params(shared<OptimizerService>("state"), arg<std::string>("optimizer_run_id")),
               [](OptimizerService& service, const std::string& id) { return service.relationships(id); });
  registry.add({.name = "optimizers_list_cloud", .mode = Mode::async, .result = "[json]"},
               params(shared<OptimizerService>("state"), arg<std::optional<std::string>>("algorithm"),
                      arg<std::optional<std::string>>("status"), arg<std::optional<OpaqueInteger>>("limit")),
               [](OptimizerService& service, const std::optional<std::string>& algorithm,
                  const std::optional<std::string>& status, std::optional<std::int64_t> limit) {
                 // All three filters are forwarded without defaults, so what a missing algorithm,
                 // status or limit means is decided in the service.
                 return service.list_cloud(algorithm, status, limit);
               });

  // Changes; each publishes the event it journaled.
  // A cloud run spends paid compute: it is approved in the request's conversation first.
  registry.add({.name = "optimizers_create", .mode = Mode::async, .result = "OptimizerRunRecord"},
               params(shared<OptimizerService>("state"), shared<CommittedEvents>("state"),
                      shared<approvals::ApprovalBroker>("approvals"), app(),
                      arg<OptimizerCreateRequest>("request", create_request_spec())),
               [](OptimizerService& service, CommittedEvents& events, approvals::ApprovalBroker& broker, AppHandle& app,
                  const OptimizerCreateRequest& request) {
                 // The page object wraps the handle for this call only, and the approver built
                 // from it is used inside service.create, while both are still alive.
                 session::AppPage page(&app);
                 // The approver is tied to the request's session_ref and passed into create, so
                 // approval is part of the service call. If create throws, published() is never
                 // entered and no event goes out.
                 return published(events,
                                  service.create(request, session_paid_compute_approver(page, &broker, request.session_ref)));
               });
  // A recipe start asks the user for paid compute and the recipe's credentials first.
  registry.add({.name = "optimizers_recipe_start", .mode = Mode::async, .result = "OptimizerRunRecord"},
               params(app(), shared<OptimizerService>("state"), shared<CommittedEvents>("state"),
                      shared<approvals::ApprovalBroker>("approvals"),
                      arg<OptimizerRecipeRunRequest>("request", recipe_run_request_spec())),
               [](AppHandle& app, OptimizerService& service, CommittedEvents& events,
                  approvals::ApprovalBroker& broker, const OptimizerRecipeRunRequest& request) {
                 session::AppPage page(&app);
                 // This call receives the committed events itself and returns a bare record, so
                 // there is no outcome to pass through published(). A missing open_visual counts
                 // as true below; only an explicit false keeps the visual from being announced.
                 OptimizerRunRecord run = start_optimizer_recipe(page, broker, service, events, request);
                 // The run's live visual was opened in the conversation; bring it forward.
                 if (request.open_visual.value_or(true)) announce_visual(app, run);
                 return run;
               });
  // The row takes no CommittedEvents: the refresh answers with a record, and this handler sends
  // nothing to the page itself.
  registry.add({.name = "optimizers_refresh", .mode = Mode::async, .result = "OptimizerRunRecord"},
               params(shared<OptimizerService>("state"), arg<std::string>("optimizer_run_id")),
               [](OptimizerService& service, const std::string& id) { return service.refresh(id); });
  // app() supplies the handler's unnamed AppHandle parameter, so the two can only be dropped
  // together. The same pairing holds for pause, resume, import and reconcile.
  registry.add({.name = "optimizers_cancel", .mode = Mode::async, .result = "OptimizerRunRecord"},
               params(shared<OptimizerService>("state"), shared<CommittedEvents>("state"), app(),
                      arg<std::string>("optimizer_run_id")),
               [](OptimizerService& service, CommittedEvents& events, AppHandle&, const std::string& id) {
                 return published(events, service.cancel(id));
               });
  registry.add({.name = "optimizers_pause", .mode = Mode::async, .result = "OptimizerRunRecord"},
               params(shared<OptimizerService>("state"), shared<CommittedEvents>("state"), app(),
                      arg<std::string>("optimizer_run_id")),
               [](OptimizerService& service, CommittedEvents& events, AppHandle&, const std::string& id) {
                 return published(events, service.pause(id));
               });
  registry.add({.name = "optimizers_resume", .mode = Mode::async, .result = "OptimizerRunRecord"},
               params(shared<OptimizerService>("state"), shared<CommittedEvents>("state"), app(),
                      arg<std::string>("optimizer_run_id")),
               [](OptimizerService& service, CommittedEvents& events, AppHandle&, const std::string& id) {
                 return published(events, service.resume(id));
               });
  registry.add({.name = "optimizers_open_visual", .mode = Mode::async, .result = "OptimizerRunRecord"},
               params(shared<OptimizerService>("state"), shared<CommittedEvents>("state"), app(),
                      arg<std::string>("optimizer_run_id")),
               [](OptimizerService& service, CommittedEvents& events, AppHandle& app, const std::string& id) {
                 // The outcome is published before the visual is announced, so the run's event is
                 // sent ahead of the request to show it.
                 OptimizerRunRecord run = published(events, service.open_visual_in_session(id, std::nullopt));
                 // Announcing cannot fail the command for a standard exception, and a run without
                 // a visual reference is returned with no show request at all.
                 announce_visual(app, run);
                 return run;
               });
  registry.add({.name = "optimizers_import_local", .mode = Mode::async, .result = "OptimizerRunRecord"},
               params(shared<OptimizerService>("state"), shared<CommittedEvents>("state"), app(),
                      arg<OptimizerImportLocalRequest>("request", import_local_request_spec())),
               [](OptimizerService& service, CommittedEvents& events, AppHandle&,
                  const OptimizerImportLocalRequest& request) {
                 // The user typed the path: the page's import is not confined to a workspace.
                 return published(events, service.import_local(request));
               });
  registry.add({.name = "optimizers_reconcile_cloud", .mode = Mode::async, .result = "OptimizerRunRecord"},
               params(shared<OptimizerService>("state"), shared<CommittedEvents>("state"), app(),
                      arg<OptimizerReconcileRequest>("request", reconcile_request_spec())),
               [](OptimizerService& service, CommittedEvents& events, AppHandle&,
                  const OptimizerReconcileRequest& request) {
                 // As with the other outcomes, an event of kind optimizer.run.updated is held back
                 // by published(), because the append has already sent it.
                 return published(events, service.reconcile_cloud(request));
               });
}

}  // namespace orvex::optimizers
