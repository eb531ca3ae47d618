/*
 * Answers the optimizer IPC calls: a call comes in through dispatch_optimizer, is sorted by
 * method, then by path, and ends in a small handler that reads the input, calls the optimizer
 * service and wraps the result in a JSON object. Nothing is kept between calls; the service,
 * storage and approval broker are fetched from the call each time. Run ids come out of the path
 * still percent-encoded and are decoded only after the path has been cut. Work done for a session
 * checks that session first, and imports are confined to its workspace. Failures leave as
 * exceptions.
 */
#include "optimizers/routes.h"

#include <chrono>

#include "approvals/broker.h"
#include "core/error.h"
#include "core/json_members.h"
#include "core/text.h"
#include "core/url.h"
#include "ipc/route_table.h"
#include "optimizers/recipes/prepared.h"
#include "optimizers/runs/recipe_start.h"
#include "optimizers/runs/service.h"
#include "plugins/registry.h"
#include "plugins/service.h"
#include "scope/operations.h"
#include "session/app_page.h"
#include "session/routes.h"
#include "storage/storage.h"

namespace orvex::optimizers {

namespace {

using nlohmann::json;

// The two differ only by the closing slash, 19 and 20 characters, and the dispatchers below
// compare path lengths against both.
constexpr std::string_view kRunsPath = "/v1/optimizers/runs";
constexpr std::string_view kRunPrefix = "/v1/optimizers/runs/";

// Being noreturn, this may stand as the last statement of a handler that returns a value, and no
// code after a call to it runs.
[[noreturn]] void unsupported(const ipc::RouteCall& call) {
  throw Error("unsupported optimizer IPC route " + std::string(call.method) + " " + std::string(call.path));
}

// The run id of a run path: the prefix and the route's suffix removed (each as often as it
// repeats), then percent-decoded once, as the tool server encodes it.
std::string run_id_of(std::string_view path, std::string_view suffix = {}) {
  // Cutting comes before decoding, so an encoded slash inside an id is not taken for a route's
  // suffix: "/v1/optimizers/runs/a%2Fevents/events" with "/events" leaves "a%2Fevents", which
  // decodes to "a/events".
  std::string_view id = ipc::strip_repeated_prefix(path, kRunPrefix);
  if (!suffix.empty()) id = ipc::strip_repeated_suffix(id, suffix);
  return percent_decode(id);
}

// Gives nothing both for an absent key and for a value that is no whole number from 0 up, so
// callers cannot tell the two apart: 5 gives 5, while -1, 5.0 and "5" give nothing.
std::optional<std::uint64_t> unsigned_member(const json& input, std::string_view key) {
  const json* value = orvex::json::member(input, key);
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  // The JSON library keeps signed and unsigned integers as separate kinds; a signed one is
  // accepted once it is known not to be negative, which makes the cast below exact.
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

std::optional<std::int64_t> integer_member(const json& input, std::string_view key) {
  return orvex::json::exact_i64(orvex::json::member(input, key));
}

// The to_json call is unqualified, so the overload is found through the record's own namespace; a
// record type needs one there to be usable here and in list_of.
template <class T>
json value_of(const T& record) {
  json value;
  to_json(value, record);
  return value;
}

template <class T>
json list_of(const std::vector<T>& records) {
  // Starting from an explicit array makes an empty vector answer [] rather than null.
  json list = json::array();
  for (const T& record : records) list.push_back(value_of(record));
  return list;
}

// The "event" key is there even when the outcome has no event; it is then null.
json run_reply(const RunOutcome& outcome) {
  return json{{"run", value_of(outcome.run)}, {"event", outcome.event ? value_of(*outcome.event) : json()}};
}

std::shared_ptr<OptimizerService> service_of(const ipc::RouteCall& call) {
  return call.shared<OptimizerService>("the optimizer service");
}

// A session a route is asked to act for must exist; the trimmed reference, or nothing.
std::optional<std::string> acting_session(const ipc::RouteCall& call, const std::optional<std::string>& given) {
  if (!given) return std::nullopt;
  const std::string session(trim(*given));
  // A blank reference counts as none and is not looked up. Callers that cannot do without a
  // session must test for nothing themselves, as confined_import does.
  if (session.empty()) return std::nullopt;
  session::require_session(call, session);
  return session;
}

// An import the agent asks for reads only inside its conversation's workspace.
RunOutcome confined_import(const ipc::RouteCall& call, OptimizerImportLocalRequest request) {
  std::optional<std::string> session = acting_session(call, request.session_ref);
  if (!session) throw Error("optimizer import requires the session whose workspace holds the path");
  auto storage = call.shared<storage::Storage>("the storage");
  std::optional<scope::ConversationWorkspaceScope> scope = scope::get(storage->database, *session);
  if (!scope) throw Error("optimizer import requires a workspace scope for session `" + *session + "`");
  request.session_ref = session;
  // The root comes from the session's stored scope, not from the request, so the caller cannot
  // choose the folder the import is held to.
  return service_of(call)->import_local(request, std::filesystem::path(scope->workspace));
}

json list_runs(const ipc::RouteCall& call) {
  OptimizerQuery query;
  // Only the reading of the query is guarded; a failure of the listing itself still reaches the
  // caller.
  try {
    query = query_spec().read(call.input);
  } catch (const std::exception&) {
    // A query that does not read lists without filters.
    query = OptimizerQuery{};
  }
  return json{{"runs", list_of(service_of(call)->list(query))}};
}

json state_slice(const ipc::RouteCall& call) {
  const std::string_view rest = ipc::strip_repeated_prefix(call.path, kRunPrefix);
  // The first "/state/" divides run from slice while both are still encoded: "r1/state/a%2Fb"
  // gives run "r1" and slice "a/b". The 7 below is the length of "/state/". With no run id before
  // it, as in "/v1/optimizers/runs/state/x", the prefix has taken the leading slash, nothing is
  // found and the path is refused.
  const std::size_t at = rest.find("/state/");
  if (at == std::string_view::npos) throw Error("invalid optimizer state path");
  const std::string run_id = percent_decode(rest.substr(0, at));
  const std::string slice_id = percent_decode(rest.substr(at + 7));
  return json{{"slice", value_of(service_of(call)->get_state(run_id, slice_id, unsigned_member(call.input, "at_seq")))}};
}

json state_batch(const ipc::RouteCall& call) {
  // Absent and empty are different requests: without a "slices" array the service gets no
  // selection, while [] gives it an empty one. Entries that are not strings are dropped, so ["a",
  // 3] asks for "a" alone.
  std::optional<std::vector<std::string>> wanted;
  if (const json* slices = orvex::json::member(call.input, "slices"); slices && slices->is_array()) {
    wanted.emplace();
    for (const json& id : *slices) {
      if (id.is_string()) wanted->push_back(id.get<std::string>());
    }
  }
  const std::string run_id = run_id_of(call.path, "/state/batch");
  return json{{"slices", list_of(service_of(call)->get_state_batch(run_id, wanted, unsigned_member(call.input, "at_seq")))}};
}

json await_ready(const ipc::RouteCall& call) {
  std::uint64_t timeout = 15000;
  // The presence of a key decides, not whether its value reads: {"timeout_ms": "x", "timeoutMs":
  // 500} waits 15000 ms, not 500. The bound is applied while the number is still unsigned, because
  // a huge value could turn negative in the signed milliseconds count.
  if (orvex::json::member(call.input, "timeout_ms")) {
    timeout = unsigned_member(call.input, "timeout_ms").value_or(15000);
  } else if (orvex::json::member(call.input, "timeoutMs")) {
    timeout = unsigned_member(call.input, "timeoutMs").value_or(15000);
  }
  // The service holds the wait to at most 600,000 ms.
  timeout = std::min<std::uint64_t>(timeout, 600000);
  const std::string run_id = run_id_of(call.path, "/ready");
  return json{{"receipt", service_of(call)->await_visual_ready(run_id, std::chrono::milliseconds(timeout),
                                                               call.client_gone)}};
}

json cloud_runs(const ipc::RouteCall& call) {
  std::vector<json> runs =
      service_of(call)->list_cloud(orvex::json::text_member(call.input, "algorithm"),
                                   orvex::json::text_member(call.input, "status"), integer_member(call.input, "limit"));
  return json{{"runs", std::move(runs)}};
}

json get_route(const ipc::RouteCall& call) {
  const std::string_view path = call.path;
  const std::size_t length = path.size();
  // No other path of this length is served, so one comparison settles it.
  if (length == kRunsPath.size()) {
    if (path == kRunsPath) return list_runs(call);
    unsupported(call);
  }
  if (path == "/v1/optimizers/recipes") return json{{"recipes", service_of(call)->list_recipes()}};
  if (path == "/v1/optimizers/algorithms") return json{{"algorithms", service_of(call)->list_algorithms()}};
  if (length < kRunPrefix.size()) unsupported(call);
  if (path.starts_with(kRunPrefix)) {
    auto service = service_of(call);
    if (path.ends_with("/events")) {
      const std::string run_id = run_id_of(path, "/events");
      // A missing or unreadable "after_seq" becomes 0, the same as asking with 0.
      return json{{"events", list_of(service->events_after(run_id, unsigned_member(call.input, "after_seq").value_or(0),
                                                           integer_member(call.input, "limit")))}};
    }
    // Must be tested before the general "/state/" branch, which would otherwise read "batch" as a
    // slice id.
    if (path.ends_with("/state/batch")) return state_batch(call);
    if (path.find("/state/") != std::string_view::npos) return state_slice(call);
    if (path.ends_with("/result")) return json{{"result", service->get_result(run_id_of(path, "/result"))}};
    if (path.ends_with("/ready")) return await_ready(call);
    // Whatever matched no suffix above is taken whole as the run id, so "/v1/optimizers/runs/r1/x"
    // asks for the run "r1/x".
    return json{{"run", value_of(service->get_run(run_id_of(path)))}};
  }
  if (path == "/v1/optimizers/cloud/runs") return cloud_runs(call);
  unsupported(call);
}

// Gives null when the shared objects are already gone, or when they hold no broker; callers must
// allow for that.
std::shared_ptr<approvals::ApprovalBroker> broker_of(const ipc::RouteCall& call) {
  std::shared_ptr<const contract::SharedObjects> shared = call.context.shared.lock();
  return shared ? shared->get<approvals::ApprovalBroker>() : nullptr;
}

json create_run(const ipc::RouteCall& call) {
  OptimizerCreateRequest request = create_request_spec().read(call.input);
  request.session_ref = acting_session(call, request.session_ref);
  // A fixture request wins over a local path: with both given, the path is not imported here and
  // the request goes on to the service.
  if (!request.seed_fixture && request.local_path) {
    OptimizerImportLocalRequest import;
    import.path = *request.local_path;
    import.session_ref = request.session_ref;
    import.open_visual = request.open_visual;
    return run_reply(confined_import(call, std::move(import)));
  }
  // A cloud run is approved in the acting session's conversation before anything is sent.
  session::AppPage page(call.context.app.get());
  // The broker is passed as a raw pointer from a temporary shared_ptr, which lives until this
  // whole statement ends and so covers the create call. Splitting the statement would need a named
  // owner for it.
  return run_reply(service_of(call)->create(
      request, session_paid_compute_approver(page, broker_of(call).get(), request.session_ref)));
}

// Expects one of the suffixes listed in post_route. The last return takes whatever the tests above
// it did not, so a suffix added to that list without a branch here would be answered as
// "/finalize".
json run_action(const ipc::RouteCall& call, std::string_view suffix) {
  const std::string run_id = run_id_of(call.path, suffix);
  auto service = service_of(call);
  if (suffix == "/open_visual") {
    return run_reply(
        service->open_visual_in_session(run_id, acting_session(call, orvex::json::text_member(call.input, "sessionRef"))));
  }
  if (suffix == "/refresh") return json{{"run", value_of(service->refresh(run_id))}};
  if (suffix == "/pause") return run_reply(service->pause(run_id));
  if (suffix == "/resume") return run_reply(service->resume(run_id));
  if (suffix == "/cancel") return run_reply(service->cancel(run_id));
  return json{{"result", service->get_result(run_id)}};  // "/finalize"
}

// Staging for the agent: only for a session that exists, inside that session's workspace scope
// (staging reads the scope of the request's session itself).
json stage_candidates(const ipc::RouteCall& call) {
  eval_candidates::EvalStageCandidatesRequest request = eval_candidates::stage_request_spec().read(call.input);
  eval_candidates::check_count(request);  // refused before the session is looked at
  session::require_session(call, request.session_ref);
  return json{{"candidateSet", service_of(call)->stage_eval_candidates(request)}};
}

// The one-step start: every failure, a plugin-not-ready refusal included, is a plain 400 with
// the error's own text.
json recipe_run(const ipc::RouteCall& call) {
  try {
    const OptimizerRecipeRunRequest request = recipe_run_request_spec().read(call.input);
    auto broker = call.shared<approvals::ApprovalBroker>("the approval broker");
    auto events = call.shared<storage::CommittedEvents>("the event channel");
    session::AppPage page(call.context.app.get());
    return json{{"run", value_of(start_optimizer_recipe(page, *broker, *service_of(call), *events, request))}};
  } catch (const std::exception& error) {
    // A new Error made from the text alone leaves behind the caught error's type and any data
    // attached to it.
    throw Error(error.what());
  }
}

json prepare_recipe(const ipc::RouteCall& call) {
  const OptimizerRecipeRunRequest request = recipe_run_request_spec().read(call.input);
  recipes::PreparedStart prepared = recipes::prepare(*service_of(call), request);
  // The digest returned here is what start_prepared_run accepts back as "preparationDigest"; it is
  // null when the preparation gave none.
  return json{{"run", value_of(prepared.outcome.run)},
              {"event", prepared.outcome.event ? value_of(*prepared.outcome.event) : json()},
              {"preparationDigest", prepared.preparation_digest ? json(*prepared.preparation_digest) : json()}};
}

// A text under the camelCase key, else (only when that key is absent) under the snake_case key.
std::optional<std::string> text_either(const json& input, std::string_view camel, std::string_view snake) {
  // A camelCase key with a value that is not text still hides the other one: {"sessionRef": 5,
  // "session_ref": "s"} gives nothing.
  const json* value = orvex::json::member(input, camel);
  if (value == nullptr) value = orvex::json::member(input, snake);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

json start_prepared_run(const ipc::RouteCall& call) {
  const std::optional<std::string> run_id = text_either(call.input, "optimizerRunId", "optimizer_run_id");
  if (!run_id) throw Error("optimizer_run_id required");
  const std::optional<std::string> digest = text_either(call.input, "preparationDigest", "preparation_digest");
  std::optional<std::string> receipt = text_either(call.input, "approvalReceiptId", "approval_receipt_id");
  const std::optional<std::string> session = text_either(call.input, "sessionRef", "session_ref");
  auto service = service_of(call);
  std::shared_ptr<approvals::ApprovalBroker> broker = broker_of(call);
  // The user is asked only when the caller brought no receipt and there is a broker to ask
  // through. Otherwise the start goes on with the receipt as given, possibly none, and
  // start_prepared gets the same digest to judge by.
  if (!receipt && broker) {
    const OptimizerRunRecord run = service->get_run(*run_id);
    // A run that could not start is refused before the user is asked anything.
    recipes::check_prepared_start(*service, run, digest);
    approvals::ApprovalKind kind = recipes::prepared_compute_kind(run, digest.value_or(""));
    auto registry = call.shared<plugins::PluginRegistry>("the plugin registry");
    auto manager = call.shared<plugins::OptimizerManager>("the optimizer manager");
    session::AppPage page(call.context.app.get());
    plugins::PluginService plugins(*registry, *manager, broker.get(), page);
    // The count of active GEPA runs is taken at the moment of asking, so the approval is requested
    // against the current load.
    plugins::PluginService::Authorization approval =
        plugins.authorize(std::move(kind), session, static_cast<std::uint32_t>(manager->active_gepa_run_ids().size()));
    // A refusal by the user is a normal answer, not an error: the reply has "result" in place of
    // "run", and the run is not started.
    if (approval.rejected) {
      return json{{"result", "approval_rejected"}, {"approvalReceiptId", approval.approval_receipt_id}};
    }
    receipt = approval.approval_receipt_id;
  }
  OptimizerRunRecord started = recipes::start_prepared(*service, broker.get(), *run_id, digest, receipt);
  // The null event keeps the shape that run_reply gives the other run answers.
  return json{{"run", value_of(started)}, {"event", nullptr}};
}

json post_route(const ipc::RouteCall& call) {
  const std::string_view path = call.path;
  const std::size_t length = path.size();
  if (length == kRunsPath.size()) {
    if (path == kRunsPath) return create_run(call);
    unsupported(call);
  }
  if (path == "/v1/optimizers/recipes/run") return recipe_run(call);
  if (path == "/v1/optimizers/recipes/prepare") return prepare_recipe(call);
  if (path == "/v1/optimizers/runs/start") return start_prepared_run(call);
  if (path == "/v1/optimizers/eval/candidates") return stage_candidates(call);
  if (length >= kRunPrefix.size() && path.starts_with(kRunPrefix)) {
    // A run path with none of these endings leaves the loop, matches nothing below and is refused
    // as unsupported.
    for (std::string_view suffix : {"/open_visual", "/refresh", "/pause", "/resume", "/cancel", "/finalize"}) {
      if (path.ends_with(suffix)) return run_action(call, suffix);
    }
  }
  if (path == "/v1/optimizers/import_local") {
    return run_reply(confined_import(call, import_local_request_spec().read(call.input)));
  }
  if (path == "/v1/optimizers/reconcile_cloud") {
    return run_reply(service_of(call)->reconcile_cloud(reconcile_request_spec().read(call.input)));
  }
  unsupported(call);
}

}  // namespace

// The result is optional to fit the route table, yet each path through here either gives a value
// or throws; an unknown path is refused, not passed on as unhandled.
std::optional<json> dispatch_optimizer(const ipc::RouteCall& call) {
  if (call.method == "GET") return get_route(call);
  if (call.method == "POST") return post_route(call);
  unsupported(call);
}

void register_routes(ipc::RouteTable& routes) { routes.add(ipc::RouteFamily::optimizers, dispatch_optimizer); }

}  // namespace orvex::optimizers
