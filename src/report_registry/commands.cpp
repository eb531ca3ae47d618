/*
 * Binds the page's reports_* commands to the shared ReportRegistry, mostly as one call each.
 * Creating and updating broadcast their event through published, sealing sends one when the result
 * carries it, and a visibility decision is handed to decide_visibility_request together with a way
 * to look up the hosted backend. Backend settings are resolved while a command runs, not when the
 * table is built. Direct sharing and promotion are registered but throw on every call, so a report
 * goes public through a visibility request.
 */
#include "report_registry/commands.h"

#include "config/backend.h"
#include "contract/registry.h"
#include "core/app_error.h"
#include "report_registry/decision.h"
#include "report_registry/hosting.h"
#include "report_registry/registry.h"

namespace orvex::report_registry {
namespace {

using storage::CommittedEvents;

// Sends the committed event of a write on the broadcast and answers with its record.
reports::ReportRecord published(const CommittedEvents& events, ReportChange change) {
  // Sending before the move means that a failed send leaves the caller with an error and no
  // record, even though the registry call has already returned.
  events.send(change.event);
  return std::move(change.report);
}

// Resolves the configuration on each call and keeps nothing between calls. The key is optional:
// run_hosted_step tests it before use, while reports_open_shared passes it on as it is.
HostedBackend resolved_backend() {
  const config::ResolvedBackend backend = config::resolve();
  return {backend.backend_url, backend.api_key};
}

}  // namespace

// Each lambda must take its parameters in the order of its params list. Several commands have
// neighbouring arguments of one type, where a swap would compile and go unnoticed.
void register_commands(contract::CommandRegistry& registry) {
  using namespace contract;
  using Optional = std::optional<std::string>;
  using R = ReportRegistry;

  registry.add({.name = "reports_list", .mode = Mode::async, .result = "[ReportRecord]"},
               params(shared<R>("state"),
                      arg<std::optional<reports::ReportQuery>>("query", reports::report_query_spec())),
               [](R& r, const std::optional<reports::ReportQuery>& query) {
                 // Without a query the registry gets a default-constructed ReportQuery, so it has
                 // no separate case for a missing one.
                 return r.list(query.value_or(reports::ReportQuery{}));
               });
  registry.add({.name = "reports_get", .mode = Mode::async, .result = "ReportRecord"},
               params(shared<R>("state"), arg<std::string>("report_id")),
               [](R& r, const std::string& id) { return r.get(id); });
  // The revision is declared as an OpaqueInteger but arrives in the handler as a 64-bit integer.
  // When it is left out, the empty optional goes to get_revision, which decides what that means.
  registry.add({.name = "reports_revision_get", .mode = Mode::async, .result = "ReportRevision"},
               params(shared<R>("state"), arg<std::string>("report_id"), arg<std::optional<OpaqueInteger>>("revision")),
               [](R& r, const std::string& id, std::optional<std::int64_t> revision) {
                 return r.get_revision(id, revision);
               });
  // The create call completes before published starts, so a rejected request broadcasts nothing.
  registry.add({.name = "reports_create", .mode = Mode::async, .result = "ReportRecord"},
               params(shared<R>("state"), shared<CommittedEvents>("state"), app(),
                      arg<reports::ReportCreateRequest>("request", reports::report_create_request_spec())),
               [](R& r, CommittedEvents& events, AppHandle&, const reports::ReportCreateRequest& request) {
                 return published(events, r.create(request));
               });
  // The report is named by report_id and not by the request body, so both have to be passed to
  // update.
  registry.add({.name = "reports_update", .mode = Mode::async, .result = "ReportRecord"},
               params(shared<R>("state"), shared<CommittedEvents>("state"), app(), arg<std::string>("report_id"),
                      arg<reports::ReportUpdateRequest>("request", reports::report_update_request_spec())),
               [](R& r, CommittedEvents& events, AppHandle&, const std::string& id,
                  const reports::ReportUpdateRequest& request) { return published(events, r.update(id, request)); });
  // Archive and restore are the same registry call with opposite flags. Neither asks for
  // CommittedEvents, so no event is sent from these handlers, unlike create and update.
  registry.add({.name = "reports_archive", .mode = Mode::async, .result = "ReportRecord"},
               params(shared<R>("state"), arg<std::string>("report_id")),
               [](R& r, const std::string& id) { return r.set_archived(id, true); });
  registry.add({.name = "reports_restore", .mode = Mode::async, .result = "ReportRecord"},
               params(shared<R>("state"), arg<std::string>("report_id")),
               [](R& r, const std::string& id) { return r.set_archived(id, false); });

  // The report id is optional here and passed on unchanged, so an absent id reaches the registry
  // as an empty optional and not as an empty string.
  registry.add({.name = "reports_visibility_requests", .mode = Mode::async, .result = "[ReportVisibilityRequest]"},
               params(shared<R>("state"), arg<Optional>("report_id")),
               [](R& r, const Optional& id) { return r.list_visibility_requests(id); });
  // Records the wish and contacts no backend from this handler. The hosted work happens when
  // reports_visibility_decide is called with the id of the request and approved set to true.
  registry.add({.name = "reports_visibility_request", .mode = Mode::async, .result = "ReportVisibilityRequest"},
               params(shared<R>("state"), arg<std::string>("report_id"),
                      arg<reports::ReportVisibilityRequestCreate>("request",
                                                                  reports::visibility_request_create_spec())),
               [](R& r, const std::string& id, const reports::ReportVisibilityRequestCreate& request) {
                 return r.request_visibility(id, request);
               });
  registry.add({.name = "reports_visibility_decide", .mode = Mode::async, .result = "ReportVisibilityRequest"},
               params(shared<R>("state"), shared<CommittedEvents>("state"), app(), arg<std::string>("request_id"),
                      arg<bool>("approved")),
               [](R& r, CommittedEvents& events, AppHandle&, const std::string& id, bool approved) {
                 // The resolver is passed as a function and not called here. It runs just for an
                 // approved request, after the claim and the decision, so a refusal needs no
                 // backend settings and a failure to resolve them is recorded as the outcome of
                 // the step.
                 return decide_visibility_request(r, events, id, approved, resolved_backend);
               });

  // The base digest names the draft the view showed: a draft changed since is not sealed.
  registry.add({.name = "reports_seal", .mode = Mode::async, .result = "ReportSeal"},
               params(shared<R>("state"), shared<CommittedEvents>("state"), app(), arg<std::string>("report_id"),
                      arg<OpaqueInteger>("revision"), arg<Optional>("base_digest")),
               [](R& r, CommittedEvents& events, AppHandle&, const std::string& id, std::int64_t revision,
                  const Optional& base_digest) {
                 SealResult sealed = r.seal(id, revision, base_digest);
                 // The event is optional and must be tested before it is dereferenced. Without one
                 // nothing is broadcast, and the seal is still answered.
                 if (sealed.event) events.send(*sealed.event);
                 return sealed.seal;
               });
  // As with the visibility requests, report_id may be left out, and the registry then receives an
  // empty optional.
  registry.add({.name = "reports_seals_list", .mode = Mode::async, .result = "[ReportSeal]"},
               params(shared<R>("state"), arg<Optional>("report_id")),
               [](R& r, const Optional& id) { return r.list_seals(id); });
  // The key is the receipt digest, not a report id, and the answer is a whole bundle where the
  // list above gives ReportSeal entries.
  registry.add({.name = "reports_seal_get", .mode = Mode::async, .result = "ReportSealBundle"},
               params(shared<R>("state"), arg<std::string>("receipt_digest")),
               [](R& r, const std::string& digest) { return r.get_seal(digest); });
  // Both digests are plain strings, so left and right must keep their order through params, lambda
  // and call.
  registry.add({.name = "reports_seals_compare", .mode = Mode::async, .result = "ReportRevisionCompare"},
               params(shared<R>("state"), arg<std::string>("left_digest"), arg<std::string>("right_digest")),
               [](R& r, const std::string& left, const std::string& right) { return r.compare_seals(left, right); });

  registry.add({.name = "reports_experiments_list", .mode = Mode::async, .result = "[ExperimentRecord]"},
               params(shared<R>("state"), arg<std::string>("report_id")),
               [](R& r, const std::string& id) { return r.list_experiments(id); });
  // This handler and the log and comment writers below take no CommittedEvents, so they answer
  // with the stored item and broadcast nothing themselves.
  registry.add({.name = "reports_experiment_upsert", .mode = Mode::async, .result = "ExperimentRecord"},
               params(shared<R>("state"), arg<std::string>("report_id"),
                      arg<reports::ExperimentRecordUpsert>("request", reports::experiment_upsert_spec())),
               [](R& r, const std::string& id, const reports::ExperimentRecordUpsert& upsert) {
                 return r.upsert_experiment(id, upsert);
               });
  registry.add({.name = "reports_log_list", .mode = Mode::async, .result = "[ResearchLogEntry]"},
               params(shared<R>("state"), arg<std::string>("report_id")),
               [](R& r, const std::string& id) { return r.list_research_log(id); });
  registry.add({.name = "reports_log_append", .mode = Mode::async, .result = "ResearchLogEntry"},
               params(shared<R>("state"), arg<std::string>("report_id"),
                      arg<reports::ResearchLogAppend>("request", reports::research_log_append_spec())),
               [](R& r, const std::string& id, const reports::ResearchLogAppend& append) {
                 return r.append_research_log(id, append);
               });

  // The question mark in the result allows for no value: upload_status returns an empty optional
  // for a seal without an upload, the case that run_hosted_step reports as not shared.
  registry.add({.name = "reports_upload_status", .mode = Mode::async, .result = "ReportUpload?"},
               params(shared<R>("state"), arg<std::string>("receipt_digest")),
               [](R& r, const std::string& digest) { return r.upload_status(digest); });
  // The return type has to be written out because the body just throws; the lambda would otherwise
  // be deduced as void, which does not fit the declared result. The registry and the digest are
  // not looked at, so the outcome is the same for any argument.
  registry.add({.name = "reports_share", .mode = Mode::async, .result = "ReportUpload"},
               params(shared<R>("state"), app(), arg<std::string>("_receipt_digest")),
               [](R&, AppHandle&, const std::string&) -> reports::ReportUpload {
                 throw AppError::coded(app_error_code::kInternal,
                                       "Direct Report sharing is disabled; create and approve a revision-bound "
                                       "visibility request");
               });
  // Promotion is reached through an approved request with the public target, where run_hosted_step
  // calls promote_publication with the slug stored in the request.
  registry.add({.name = "reports_promote", .mode = Mode::async, .result = "ReportPromotion"},
               params(shared<R>("state"), arg<std::string>("_publication_id"), arg<std::string>("_slug")),
               // Declared as the promotion it would answer; it never answers one.
               [](R&, const std::string&, const std::string&) -> nlohmann::json {
                 throw AppError::coded(app_error_code::kInternal,
                                       "Direct Report promotion is disabled; create and approve a revision-bound "
                                       "public visibility request");
               });
  registry.add({.name = "reports_open_shared", .mode = Mode::async, .result = "ReportSealBundle"},
               params(shared<R>("state"), arg<std::string>("committed_url")),
               [](R&, const std::string& url) {
                 // URL and key are taken from one resolved value, so they belong to the same
                 // configuration. The registry is not consulted: the bundle comes from
                 // open_shared_url.
                 const HostedBackend backend = resolved_backend();
                 return open_shared_url(url, backend.backend_url, backend.api_key);
               });

  // The revision may be left out when listing, but reports_comment_create below requires one, so a
  // new comment is tied to a definite revision.
  registry.add({.name = "reports_comments_list", .mode = Mode::async, .result = "[ReportComment]"},
               params(shared<R>("state"), arg<std::string>("report_id"), arg<std::optional<OpaqueInteger>>("revision")),
               [](R& r, const std::string& id, std::optional<std::int64_t> revision) {
                 return r.list_comments(id, revision);
               });
  registry.add({.name = "reports_comment_create", .mode = Mode::async, .result = "ReportComment"},
               params(shared<R>("state"), arg<std::string>("report_id"), arg<OpaqueInteger>("revision"),
                      arg<reports::ReportCommentCreate>("request", reports::report_comment_create_spec())),
               [](R& r, const std::string& id, std::int64_t revision, const reports::ReportCommentCreate& request) {
                 return r.create_comment(id, revision, request);
               });
}

}  // namespace orvex::report_registry
