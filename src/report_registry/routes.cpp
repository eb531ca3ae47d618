// The report routes of the tool loopback server: reports and their revisions, seals, visibility
// requests, experiments, the research log, block changes and trace attachment. Each route makes
// one call into the shared ReportRegistry (the trace attachment also resolves the trace's
// projection from the data store) and answers a JSON object with sorted keys; creating, editing
// and sealing answer their journal event under "event" and send it on the event broadcast once
// committed, so an open Reports view hears of the agent's changes as of its own.
#include "report_registry/routes.h"

#include "core/error.h"
#include "core/json_members.h"
#include "core/text.h"
#include "data/data_store.h"
#include "ipc/route_table.h"
#include "report_registry/registry.h"
#include "storage/committed_events.h"
#include "reports/report_block.h"

namespace orvex::report_registry {

using nlohmann::json;
using orvex::json::exact_i64;
using orvex::json::member;

namespace {

constexpr std::string_view kReportsPrefix = "/v1/reports/";
constexpr std::string_view kSealsPrefix = "/v1/report-seals/";
constexpr std::string_view kProjectionKind = "rollout-inspector";
constexpr std::string_view kProjectionSchema = "orvex.trace-projection.rollout-inspector.v1";

std::shared_ptr<ReportRegistry> reports_of(const ipc::RouteCall& call) {
  return call.shared<ReportRegistry>("the report registry");
}

// The id of a suffix route: prefix and suffix each removed as often as they repeat; trailing
// slashes stay.
std::string report_id(std::string_view path, std::string_view suffix) {
  return std::string(ipc::strip_repeated_suffix(ipc::strip_repeated_prefix(path, kReportsPrefix), suffix));
}

// Sends a committed event on the broadcast, when the application has one.
void publish(const ipc::RouteCall& call, const storage::AppEvent& event) {
  std::shared_ptr<const contract::SharedObjects> shared = call.context.shared.lock();
  std::shared_ptr<storage::CommittedEvents> events = shared ? shared->get<storage::CommittedEvents>() : nullptr;
  if (events) events->send(event);
}

// A write's body as the route reads it: `spec` with the tools' snake_case spellings as well as
// the records' camelCase keys, refusing by name a key it does not read (a misspelt argument
// must not be dropped unseen). Built once per record type.
template <class T>
const orvex::json::RecordSpec<T>& route_body(const orvex::json::RecordSpec<T>& spec) {
  static const orvex::json::RecordSpec<T> body = [&] {
    orvex::json::RecordSpec<T> read = spec.with_snake_case_aliases();
    read.refuse_unknown();
    return read;
  }();
  return body;
}

// A write's answer: the report (with the draft's edit digest), the revision as the write left
// it (what an agent names as read when it changes it next) and the event.
json change_reply(const ipc::RouteCall& call, const ReportChange& change) {
  publish(call, change.event);
  return json{{"event", event_json(change.event)}, {"report", change.report}, {"revision", change.revision}};
}

// "report_id" when present, else "reportId"; only text counts.
std::optional<std::string> report_filter(const json& input) {
  const json* chosen = member(input, "report_id");
  if (chosen == nullptr) chosen = member(input, "reportId");
  if (chosen == nullptr || !chosen->is_string()) return std::nullopt;
  return chosen->get<std::string>();
}

reports::ReportBlock default_trace_block() {
  reports::ReportBlock block;
  block.block_id = "blk_traces";
  block.kind = std::string(reports::kTraceV5Block);
  block.anchor = "traces";
  block.title = "Rirur evidence";
  block.payload = json{{"projectionKind", kProjectionKind}, {"traces", json::array()}};
  block.access_state = "missing";
  block.integrity_state = "unknown";
  return block;
}

// The blocks with the trace recorded in the evidence block (added at the end when there is
// none): its entry replaces one of the same digest or joins the list.
std::vector<reports::ReportBlock> with_trace(std::vector<reports::ReportBlock> blocks,
                                             const reports::ReportAttachTrace& request, const json& entry,
                                             bool resolved) {
  bool has_trace_block = false;
  for (const reports::ReportBlock& block : blocks) has_trace_block = has_trace_block || block.kind == reports::kTraceV5Block;
  if (!has_trace_block) blocks.push_back(default_trace_block());
  for (reports::ReportBlock& block : blocks) {
    if (block.kind != reports::kTraceV5Block) continue;
    json payload = block.payload.is_object() ? block.payload : json::object();
    if (request.collection_id) payload["collectionId"] = *request.collection_id;
    payload["projectionKind"] = kProjectionKind;
    json traces = payload.contains("traces") && payload["traces"].is_array() ? payload["traces"] : json::array();
    bool replaced = false;
    for (json& existing : traces) {
      const json* digest = member(existing, "traceDigest");
      if (digest == nullptr) digest = member(existing, "trace_digest");
      if (digest != nullptr && digest->is_string() && digest->get<std::string>() == request.trace_digest) {
        existing = entry;
        replaced = true;
        break;
      }
    }
    if (!replaced) traces.push_back(entry);
    bool accessible = false;
    for (const json& existing : traces) {
      const json* carried = member(existing, "projection");
      accessible = accessible || (carried != nullptr && !carried->is_null());
    }
    payload["traces"] = std::move(traces);
    block.payload = std::move(payload);
    block.source_digest = request.trace_digest;
    block.access_state = accessible ? "accessible" : "missing";
    block.integrity_state = accessible && resolved ? "verified" : "unknown";
  }
  return blocks;
}

json attach_trace(const ipc::RouteCall& call, const std::string& id) {
  reports::ReportAttachTrace request = route_body(reports::report_attach_trace_spec()).read(call.input);
  request.projection.reset();
  json projection = nullptr;
  bool resolved = false;
  try {
    data::ResolvedTraceProjection found =
        call.shared<data::DataStore>("the data store")->resolve_trace_projection(request.trace_digest, kProjectionKind);
    projection = std::move(found.payload);
    if (!request.trace_id) request.trace_id = found.trace_digest;
    resolved = true;
  } catch (const Error&) {
    // An unresolved trace is attached without its projection.
  }
  if (trim(request.trace_digest).empty()) throw Error("trace digest is required");
  if (!projection.is_null()) {
    const json* schema = member(projection, "schema_version");
    if (!projection.is_object() || schema == nullptr || !schema->is_string() || schema->get<std::string>() != kProjectionSchema) {
      throw Error("trace projection must be orvex.trace-projection.rollout-inspector.v1");
    }
  }

  const json entry = {{"traceDigest", request.trace_digest},
                      {"traceId", request.trace_id ? json(*request.trace_id) : json(nullptr)},
                      {"label", request.label ? json(*request.label) : json(nullptr)},
                      {"projection", projection}};
  // Merged into the blocks as stored, inside the write: a change made meanwhile (the user's save,
  // another attachment) is kept.
  return change_reply(call, reports_of(call)->edit_blocks(id, [&](std::vector<reports::ReportBlock> blocks) {
    return with_trace(std::move(blocks), request, entry, resolved);
  }));
}

std::optional<json> get_route(const ipc::RouteCall& call) {
  const std::string_view path = call.path;
  if (path == "/v1/reports") {
    reports::ReportQuery query;
    try {
      query = reports::report_query_spec().read(call.input);
    } catch (const Error&) {
      // A query that does not read lists with the empty query.
      query = reports::ReportQuery{};
    }
    return json{{"reports", reports_of(call)->list(query)}};
  }
  if (path.size() >= kSealsPrefix.size() && path.starts_with(kSealsPrefix)) {
    return json{{"bundle", reports_of(call)->get_seal(ipc::strip_repeated_prefix(path, kSealsPrefix))}};
  }
  if (path == "/v1/report-seals") return json{{"seals", reports_of(call)->list_seals(report_filter(call.input))}};
  if (path == "/v1/report-visibility-requests") {
    return json{{"requests", reports_of(call)->list_visibility_requests(report_filter(call.input))}};
  }
  if (!path.starts_with(kReportsPrefix)) return std::nullopt;
  if (path.ends_with("/experiments")) {
    return json{{"experiments", reports_of(call)->list_experiments(report_id(path, "/experiments"))}};
  }
  if (path.ends_with("/log")) return json{{"entries", reports_of(call)->list_research_log(report_id(path, "/log"))}};
  if (path.ends_with("/revision")) {
    return json{{"revision", reports_of(call)->get_revision(report_id(path, "/revision"), exact_i64(member(call.input, "revision")))}};
  }
  // The report names its current revision's blocks, so that a caller knows which ids it may
  // read and change.
  const std::string id(ipc::strip_repeated_prefix(path, kReportsPrefix));
  const std::shared_ptr<ReportRegistry> registry = reports_of(call);
  reports::ReportRecord report = registry->get(id);
  json block_ids = json::array();
  for (const reports::ReportBlock& block : registry->get_revision(id, report.current_revision).blocks) {
    block_ids.push_back(block.block_id);
  }
  return json{{"blockIds", std::move(block_ids)}, {"report", std::move(report)}};
}

// One block added, replaced or removed by its id inside the registry's write: blocks that other
// writers (another tool server, the user's save) add or change meanwhile all stay.
json change_block(const ipc::RouteCall& call, const std::string& id) {
  const reports::ReportBlockChange change = reports::report_block_change_spec().read(call.input);
  return change_reply(call, reports_of(call)->edit_blocks(
                                id,
                                [&](std::vector<reports::ReportBlock> blocks) {
                                  return reports::apply_block_change(std::move(blocks), change);
                                },
                                change.expected_revision));
}

// The seal body: the exact revision and, optionally, the edit digest of the draft the caller
// read ("base_digest", also "baseDigest"). Another key is refused, as on the other report writes.
struct SealBody {
  std::int64_t revision = 0;
  std::optional<std::string> base_digest;
};

SealBody seal_body(const ipc::RouteCall& call) {
  SealBody body;
  if (call.input.is_object()) {
    for (const auto& [key, value] : call.input.items()) {
      if (key == "revision") continue;
      if (key != "base_digest" && key != "baseDigest") {
        throw Error("unknown field `" + key + "`, expected `revision` or `base_digest`");
      }
      if (value.is_null()) continue;
      if (body.base_digest) throw Error("duplicate field `base_digest`");
      if (!value.is_string()) throw Error("seal base_digest must be text");
      body.base_digest = value.get<std::string>();
    }
  }
  std::optional<std::int64_t> revision = exact_i64(member(call.input, "revision"));
  if (!revision) throw Error("seal requires exact revision");
  body.revision = *revision;
  return body;
}

std::optional<json> post_route(const ipc::RouteCall& call) {
  const std::string_view path = call.path;
  if (path == "/v1/reports") return change_reply(call, reports_of(call)->create(reports::report_create_body_spec().read(call.input)));
  if (!path.starts_with(kReportsPrefix)) return std::nullopt;
  if (path.size() >= 20 && path.ends_with("/visibility-requests")) {
    reports::ReportVisibilityRequestCreate request = route_body(reports::visibility_request_create_spec()).read(call.input);
    return json{{"request", reports_of(call)->request_visibility(report_id(path, "/visibility-requests"), request)}};
  }
  if (path.ends_with("/archive")) return json{{"report", reports_of(call)->set_archived(report_id(path, "/archive"), true)}};
  if (path.ends_with("/restore")) return json{{"report", reports_of(call)->set_archived(report_id(path, "/restore"), false)}};
  if (path.ends_with("/experiments")) {
    reports::ExperimentRecordUpsert upsert = route_body(reports::experiment_upsert_spec()).read(call.input);
    return json{{"experiment", reports_of(call)->upsert_experiment(report_id(path, "/experiments"), upsert)}};
  }
  if (path.ends_with("/log")) {
    reports::ResearchLogAppend append = route_body(reports::research_log_append_spec()).read(call.input);
    return json{{"entry", reports_of(call)->append_research_log(report_id(path, "/log"), append)}};
  }
  if (path.ends_with("/traces")) return attach_trace(call, report_id(path, "/traces"));
  if (path.ends_with("/blocks")) return change_block(call, report_id(path, "/blocks"));
  if (path.ends_with("/seal")) {
    const SealBody body = seal_body(call);
    SealResult sealed = reports_of(call)->seal(report_id(path, "/seal"), body.revision, body.base_digest);
    if (sealed.event) publish(call, *sealed.event);
    return json{{"event", sealed.event ? event_json(*sealed.event) : json(nullptr)}, {"seal", sealed.seal}};
  }
  std::string id(ipc::strip_repeated_prefix(path, kReportsPrefix));
  return change_reply(call, reports_of(call)->update(id, reports::report_update_body_spec().read(call.input)));
}

}  // namespace

void register_routes(ipc::RouteTable& routes) {
  routes.add(ipc::RouteFamily::reports, [](const ipc::RouteCall& call) -> std::optional<json> {
    return call.method == "GET" ? get_route(call) : post_route(call);
  });
}

}  // namespace orvex::report_registry
