/*
 * Answers the trace requests of the loopback server from the data store, and opens traces and
 * query snapshots as visuals. One dispatch function matches method and path; an unmatched request
 * gives nullopt, while failures leave as exceptions. The two open routes run in the same order:
 * load or ensure the visual, show it in the conversation, then answer with the record that show
 * returned. Visuals are made on first use under ids derived from what they show, so repeated
 * requests reuse them. A successful create or show is followed by a broadcast of its event.
 */
#include "visual_registry/trace_routes.h"

#include <cstdlib>

#include "core/error.h"
#include "core/json_members.h"
#include "core/text.h"
#include "core/time.h"
#include "data/data_store.h"
#include "data/trace_query.h"
#include "instance/environment.h"
#include "session/routes.h"
#include "visual_registry/events.h"
#include "visual_registry/trace_inspector.h"

namespace orvex::visual_registry {

namespace {

using nlohmann::json;
namespace presentation = visual_registry::presentation;

// Put before a snapshot id to form its catalog visual's id, so the same snapshot leads to the same
// visual on every call.
constexpr std::string_view kCatalogIdPrefix = "vis_query_";

// The text under `key`, else under `alternative` when `key` is absent; else `missing` fails.
std::string required_id(const json& body, const char* key, const char* alternative, const char* missing) {
  const json* value = orvex::json::member(body, key);
  // The alternative is tried only when the first key is absent. {"trace_id": 5, "traceId": "t1"}
  // fails, because a present value of the wrong type is not skipped.
  if (value == nullptr) value = orvex::json::member(body, alternative);
  if (value == nullptr || !value->is_string()) throw Error(missing);
  return value->get<std::string>();
}

// The conversation to show a visual in: the body's "sessionRef" or "session_id" text, else the
// application's own ORVEX_SESSION_ID. A named session must exist: one token serves every
// conversation.
std::optional<std::string> session_of(const ipc::RouteCall& call) {
  const json* given = orvex::json::member(call.input, "sessionRef");
  // Unlike required_id, a "sessionRef" that is not text does fall through to "session_id".
  if (given == nullptr || !given->is_string()) given = orvex::json::member(call.input, "session_id");
  std::optional<std::string> session;
  if (given != nullptr && given->is_string()) {
    session = given->get<std::string>();
  } else {
    session = instance::env_text("ORVEX_SESSION_ID");
  }
  // The session taken from the environment goes through the same check as one named in the body.
  if (session && !is_blank(*session)) session::require_session(call, *session);
  return session;
}

// Goes through text because the record is written into an ordered_json, a different type from
// json. The parsed result keeps the values but not the member order, as json sorts its keys.
json to_plain(const auto& record) {
  nlohmann::ordered_json ordered;
  to_json(ordered, record);
  return json::parse(ordered.dump());
}

json visual_json(const visuals::VisualRecord& visual) {
  json value;
  visuals::to_json(value, visual);
  return value;
}

json list_row(const data::TraceRecord& trace) {
  const presentation::TraceInspectability state = presentation::trace_inspectability(trace);
  return json{{"traceId", trace.id},
              {"digest", trace.digest},
              {"title", trace.title},
              {"source", trace.source},
              {"reward", trace.reward ? json(*trace.reward) : json()},
              {"createdAt", trace.created_at},
              {"inspectable", state == presentation::TraceInspectability::Inspect},
              {"inspectability", presentation::inspectability_label(state)}};
}

// Shows `visual_id` in the requesting conversation and answers the opened visual.
visuals::VisualRecord show(const ipc::RouteCall& call, const VisualRegistry& registry,
                           const storage::CommittedEvents& events, const std::string& visual_id) {
  // session_of runs while the arguments are evaluated, so an unknown session throws before the
  // registry shows anything or an event is sent.
  VisualChange shown = registry.show(visual_id, session_of(call));
  broadcast_visual_event(events, shown.event);
  return std::move(shown.visual);
}

// Returning nullopt means that no route here matched; a matched route returns JSON or throws.
std::optional<json> dispatch(const ipc::RouteCall& call) {
  const std::string_view path = call.path;
  const bool list = call.method == "GET" && (path == "/v1/traces" || path == "/v1/traces/");
  // Everything but the list is POST only, so a GET of "/v1/traces/get" is declined here, before
  // the data store is asked for.
  if (!list && call.method != "POST") return std::nullopt;
  auto data = call.shared<data::DataStore>("the data store");

  if (list) {
    json rows = json::array();
    for (const data::TraceRecord& trace : data->list_traces()) rows.push_back(list_row(trace));
    // Taken before the return statement: the braces are evaluated left to right, so `rows` would
    // already be moved from when its size was read there.
    const std::size_t count = rows.size();
    return json{{"traces", std::move(rows)}, {"count", count}};
  }
  if (path == "/v1/traces/get") {
    const data::TraceRecord trace = data->get_trace(required_id(call.input, "trace_id", "traceId", "trace_id required"));
    // Reading is not refused for a trace that cannot be inspected; the answer only says so.
    // Opening such a trace fails in ensure_trace_inspector.
    const presentation::TraceInspectability state = presentation::trace_inspectability(trace);
    return json{{"trace", to_plain(trace)},
                {"inspectable", state == presentation::TraceInspectability::Inspect},
                {"inspectability", presentation::inspectability_label(state)}};
  }
  if (path == "/v1/traces/query") {
    const json* query = orvex::json::member(call.input, "query");
    // A body without "query" is passed on as JSON null, which leaves the decision about a missing
    // query to parse_query.
    const data::TraceQuery parsed = data::parse_query(query ? *query : json());
    json snapshot;
    // The time of the query is supplied from here as RFC 3339 text; the data store is not left to
    // choose it.
    data::to_json(snapshot, data->query_traces(parsed, time::format_rfc3339(std::chrono::system_clock::now())));
    return snapshot;
  }
  if (path == "/v1/traces/snapshot") {
    json snapshot;
    data::to_json(snapshot, data->query_snapshot(required_id(call.input, "snapshot_id", "snapshotId", "snapshot_id required")));
    return snapshot;
  }
  if (path == "/v1/traces/open") {
    const std::string trace_id = required_id(call.input, "trace_id", "traceId", "trace_id required");
    auto registry = call.shared<VisualRegistry>("the visual registry");
    auto events = call.shared<storage::CommittedEvents>("the event broadcast");
    // Ensuring comes first because show needs the id of an existing visual.
    const visuals::VisualRecord inspector = presentation::ensure_trace_inspector(*data, *registry, *events, trace_id);
    const visuals::VisualRecord shown = show(call, *registry, *events, inspector.id);
    // Read from the shown record rather than the request, so the answer names the digest the
    // visual is really bound to. "traceId" below echoes the caller's text, which may itself be a
    // digest.
    std::optional<std::string> digest = presentation::trace_digest_binding(shown);
    return json{{"open", true},
                {"traceId", trace_id},
                {"digest", digest ? json(*digest) : json()},
                {"visualId", shown.id},
                {"templateId", shown.template_id},
                {"visual", visual_json(shown)}};
  }
  if (path == "/v1/traces/open_query") {
    const std::string snapshot_id = required_id(call.input, "snapshot_id", "snapshotId", "snapshot_id required");
    // Loaded before the registry is used, so a snapshot that cannot be read fails the request
    // without leaving a catalog visual behind.
    const data::QuerySnapshot snapshot = data->query_snapshot(snapshot_id);
    auto registry = call.shared<VisualRegistry>("the visual registry");
    auto events = call.shared<storage::CommittedEvents>("the event broadcast");
    const visuals::VisualRecord catalog = ensure_query_catalog(*registry, *events, snapshot);
    const visuals::VisualRecord shown = show(call, *registry, *events, catalog.id);
    return json{{"open", true},
                {"snapshotId", snapshot_id},
                {"visualId", shown.id},
                {"templateId", shown.template_id},
                {"visual", visual_json(shown)}};
  }
  // Also reached by a POST to "/v1/traces" itself, since the list answers GET alone.
  return std::nullopt;
}

}  // namespace

// Reads first, creates second and reads again if the create fails. The event is sent only by the
// caller whose create succeeded, so callers that find the visual announce nothing.
visuals::VisualRecord ensure_query_catalog(const VisualRegistry& registry, const storage::CommittedEvents& events,
                                           const data::QuerySnapshot& snapshot) {
  const std::string id = std::string(kCatalogIdPrefix) + snapshot.snapshot_id;
  try {
    return registry.get(id);
  } catch (const Error&) {
    // Not made yet.
  }
  visuals::VisualCreateRequest request;
  request.id = id;
  request.template_id = std::string(kCatalogTemplate);
  // Only a count of exactly 1 takes the singular; 0 gives "0 traces matched".
  request.title = snapshot.result_count == 1 ? std::string("1 trace matched")
                                             : std::to_string(snapshot.result_count) + " traces matched";
  // The binding refers to the snapshot by id and holds none of its rows.
  request.bindings = json{{"schemaVersion", "orvex.visual-bindings.v1"},
                          {"slots", json::array({json{{"slot", "result"},
                                                      {"kind", "query_snapshot"},
                                                      {"source", snapshot.snapshot_id},
                                                      {"schema", snapshot.schema_version}}})}};
  // A summary of the result, so that the count, the query time and whether the result was
  // truncated can be read from the visual without loading the snapshot.
  request.metadata = json{{"querySnapshotId", snapshot.snapshot_id},
                          {"resultDigest", snapshot.result_digest},
                          {"resultCount", snapshot.result_count},
                          {"queriedAt", snapshot.queried_at},
                          {"truncated", snapshot.truncated}};
  try {
    VisualChange created = registry.create(request);
    broadcast_visual_event(events, created.event);
    return std::move(created.visual);
  } catch (const Error& create_failure) {
    try {
      return registry.get(id);  // another request made it first
    } catch (const Error&) {
      // Named explicitly because a bare throw here would rethrow the error of the second read,
      // hiding why the create failed.
      throw create_failure;
    }
  }
}

// dispatch is local to this file, so this registration is the only way requests reach it.
void register_trace_routes(ipc::RouteTable& routes) { routes.add(ipc::RouteFamily::traces, dispatch); }

}  // namespace orvex::visual_registry
