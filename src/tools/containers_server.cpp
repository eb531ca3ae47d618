// orvex-containers-mcp: the agent lists, registers, reads and probes evaluation containers and
// drives prepared rollouts on one of them. Registration, preflight, the stream handshake and
// the rollout bookkeeping are the application's; the server shapes one request per call and
// puts each identifier into its path as one encoded segment.
#include "core/error.h"
#include "core/json_members.h"
#include "core/url.h"
#include "tools/desktop_request.h"
#include "tools/schema.h"
#include "tools/servers.h"

namespace orvex::tools {

namespace {

using nlohmann::json;

// Builds the MCP tool annotations, which inform the client and enforce nothing. The four flags
// share one type, so a swapped pair at a call still compiles: hints(true, false, true, false)
// means read-only, not destructive, idempotent and not open-world.
json hints(bool read_only, bool destructive, bool idempotent, bool open_world) {
  return json{{"readOnlyHint", read_only},
              {"destructiveHint", destructive},
              {"idempotentHint", idempotent},
              {"openWorldHint", open_world}};
}

// Takes both values by copy or move, so a descriptor built in place is extended without touching
// shared schema pieces; an existing "annotations" member would be replaced.
json annotated(json descriptor, json annotations) {
  descriptor["annotations"] = std::move(annotations);
  return descriptor;
}

// The schema of a policy reference. container_start_prepared_rollout passes true and so demands a
// harness, while container_prepare_rollout passes false and leaves each member optional.
json policy_ref(bool harness_required) {
  using namespace schema;
  // An empty object is the JSON Schema that accepts any value; a default-constructed json would be
  // null, which is not a schema.
  json any = json::object();
  // Both arms spell out the list type because a bare braced list cannot be an operand of the
  // conditional operator.
  return object_of({{"harness", string()}, {"config", string()}, {"code", any}},
                   harness_required ? std::initializer_list<std::string_view>{"harness"}
                                    : std::initializer_list<std::string_view>{},
                   true);
}

// Builds the tool list that clients see. Each name here must match a branch of call_tool letter
// for letter, or a listed tool ends in the "unknown tool" error. Bounds and defaults set here are
// descriptions for the client: call_tool neither checks the bounds again nor fills in the
// defaults, except those of container_register.
json container_tools() {
  using namespace schema;
  json location = string();
  // The default is written a second time in call_tool, which sends "local" when the argument is
  // absent; change the two together.
  location["default"] = "local";
  json trace_v5 = described(boolean(), "Set true when this workflow promises sealed Rirur V5 evidence; preflight then "
                                       "also requires an explicitly advertised trace_v5.capture.");
  // Nothing fills this in on the way: when the caller leaves require_trace_v5 out, the forwarded
  // body lacks it too.
  trace_v5["default"] = false;
  json after = integer();
  after["minimum"] = 0;
  json seeds = array_of(integer());
  // Ten is also the upper bound of count in container_run_rollouts.
  seeds["maxItems"] = 10;
  json actions = array_of(string());
  // One to 64 actions: the schema rules out an empty list, as the tool runs an explicit script.
  actions["minItems"] = 1;
  actions["maxItems"] = 64;
  // Shared by container_get and container_probe, which take the id and nothing else.
  const json id_only = input({{"container_id", string()}}, {"container_id"});
  // json::array makes the result an array whatever its elements look like; a plain braced list
  // becomes an object when every element is a pair that starts with a string. The hints follow a
  // tool's described effect and not its HTTP method: container_probe and container_poll_rollout
  // are sent as POST yet marked read-only. container_run_rollouts is the one tool not marked
  // idempotent, so a client should not take a repeated call as harmless.
  json list = json::array({
      annotated(tool("container_list",
                     "List registered local containers with cached readiness, task family, and the typed live-eval "
                     "capability projection (operations, advertised policy_refs, capability source, observation time)",
                     input({})),
                hints(true, false, true, false)),
      annotated(tool("container_register",
                     "Register and hydrate one container URL explicitly supplied by the user or workspace. This does "
                     "not scan or guess ports.",
                     input({{"base_url", string()},
                            {"name", string()},
                            {"location", location},
                            {"task_family", string()},
                            {"metadata", object()}},
                           {"base_url"})),
                hints(false, false, true, true)),
      annotated(tool("container_get",
                     "Get a container including cached health, hydrated /info metadata, and metadata.capabilities: the "
                     "typed live-eval capability state. Health proves liveness only; read capabilities.operations "
                     "before planning a prepared-rollout workflow.",
                     id_only),
                hints(true, false, true, false)),
      annotated(tool("container_probe",
                     "Probe one registered container and refresh /health, /info, and the typed capability projection. "
                     "Read-only against the container; never scans ports and never issues a rollout to discover "
                     "support.",
                     id_only),
                hints(true, false, true, false)),
      annotated(tool("container_prepare_rollout",
                     "Idempotently prepare one caller-stable rollout identity and return its declared stream "
                     "descriptor. Fails locally before any request when the record is unhealthy (container_unhealthy), "
                     "its capability observation is stale (container_capabilities_stale), or it does not advertise "
                     "the prepared-rollout workflow or the requested policy_ref (container_capability_mismatch). "
                     "Repeating the same rollout_id restores the same preparation; changed transport or retention "
                     "conflicts.",
                     input({{"container_id", string()},
                            {"rollout_id", string()},
                            {"task_instance_id", string()},
                            {"seed", integer()},
                            {"policy_ref", policy_ref(false)},
                            {"require_trace_v5", trace_v5},
                            {"telemetry", object()}},
                           {"container_id"})),
                hints(false, false, true, true)),
      annotated(tool("container_start_prepared_rollout",
                     "Idempotently start the exact prepared rollout after stream.subscribed and a current visual.ready "
                     "receipt. A reconnect replays the same immutable rollout identity; changed task or policy "
                     "conflicts. The host does not pick luna_med.",
                     input({{"container_id", string()},
                            {"rollout_id", string()},
                            {"stream", object()},
                            {"visual_id", string()},
                            {"seed", integer()},
                            {"task_instance_id", string()},
                            {"policy_ref", policy_ref(true)},
                            {"telemetry", object()}},
                           {"container_id", "rollout_id", "stream", "visual_id", "policy_ref"})),
                hints(false, false, true, true)),
      annotated(tool("container_get_rollout",
                     "Restore authoritative rollout lifecycle state after a timeout or reconnect without starting work.",
                     input({{"container_id", string()}, {"rollout_id", string()}}, {"container_id", "rollout_id"})),
                hints(true, false, true, false)),
      annotated(tool("container_poll_rollout",
                     "Resume the exact declared poll stream after a sequence cursor. Returns events plus authoritative "
                     "high_water and closed cursor state; it never re-executes the rollout.",
                     input({{"container_id", string()},
                            {"rollout_id", string()},
                            {"stream", object()},
                            {"after", after}},
                           {"container_id", "rollout_id", "stream"})),
                hints(true, false, true, false)),
      annotated(tool("container_run_rollouts",
                     "Scripted engine-acceptance only: 1-10 bounded rollouts with an explicit action list. Not a ReAct "
                     "or model evaluation. Live policy evals use container_prepare_rollout then "
                     "container_start_prepared_rollout with policy_ref.",
                     input({{"container_id", string()},
                            {"count", integer_between(1, 10)},
                            {"seeds", seeds},
                            {"actions", actions}},
                           {"container_id", "count", "actions"})),
                hints(false, false, false, true)),
  });
  return json{{"tools", std::move(list)}};
}

// Returns a copy of a string argument, or throws an Error such as "container_id required" when it
// is absent or of another type. An empty string counts as given.
std::string required_text(const json& arguments, std::string_view key) {
  // The full name is needed because json alone means the nlohmann type in this namespace.
  const json* value = orvex::json::member(arguments, key);
  // The type is tested before get, which would otherwise throw the JSON library's own exception
  // for a number or null instead of this Error.
  if (value == nullptr || !value->is_string()) throw Error(std::string(key) + " required");
  return value->get<std::string>();
}

// Only the id is encoded, so "a/b" with "/probe" gives "/v1/containers/a%2Fb/probe". The suffix is
// appended as it stands, and a caller that puts an argument into it must encode that part first.
std::string container_path(const json& arguments, std::string_view suffix = {}) {
  return "/v1/containers/" + percent_encode(required_text(arguments, "container_id")) + std::string(suffix);
}

// Every tool's request goes through here, under the containers profile. An absent body differs
// from an empty object: the GET calls leave it out, while container_probe passes an empty object
// with its POST.
json send(std::string_view method, const std::string& path, std::optional<json> body = std::nullopt) {
  return desktop_request(containers_profile(), method, path, std::move(body));
}

// Maps a tool name to one request and returns the application's answer unchanged. The prepare,
// start, poll and run tools forward all their arguments as the body, so container_id travels in
// both path and body, and a new argument for them needs only a schema entry. A missing required id
// throws before anything is sent.
json call_tool(const std::string& name, const json& arguments) {
  if (name == "container_list") return send("GET", "/v1/containers");
  if (name == "container_register") {
    std::string base_url = required_text(arguments, "base_url");
    // Picks the caller's value, of whatever type, or the fallback when the argument is absent; a
    // nullptr fallback becomes JSON null.
    auto given = [&](std::string_view key, json fallback) {
      const json* value = orvex::json::member(arguments, key);
      return value ? *value : fallback;
    };
    // Unlike the forwarding tools, this one builds its body by hand, renaming base_url to baseUrl
    // and task_family to taskFamily. Arguments not named here are dropped. With base_url alone,
    // the body also carries a null name, location "local", a null taskFamily and empty metadata.
    return send("POST", "/v1/containers",
                json{{"baseUrl", std::move(base_url)},
                     {"name", given("name", nullptr)},
                     {"location", given("location", "local")},
                     {"taskFamily", given("task_family", nullptr)},
                     {"metadata", given("metadata", json::object())}});
  }
  if (name == "container_get") return send("GET", container_path(arguments));
  if (name == "container_probe") return send("POST", container_path(arguments, "/probe"), json::object());
  if (name == "container_prepare_rollout") return send("POST", container_path(arguments, "/rollouts/prepare"), arguments);
  if (name == "container_start_prepared_rollout") {
    return send("POST", container_path(arguments, "/rollouts/start"), arguments);
  }
  if (name == "container_get_rollout") {
    // Encoded here because container_path leaves its suffix alone. It is also read first, so a
    // call lacking both ids reports "rollout_id required".
    std::string rollout = percent_encode(required_text(arguments, "rollout_id"));
    return send("GET", container_path(arguments, "/rollouts/" + rollout));
  }
  if (name == "container_poll_rollout") return send("POST", container_path(arguments, "/rollouts/poll"), arguments);
  if (name == "container_run_rollouts") return send("POST", container_path(arguments, "/rollouts"), arguments);
  throw Error("unknown tool " + name);
}

}  // namespace

// Passes the two functions themselves rather than their results, so creating the server neither
// builds the tool list nor sends a request.
ToolServer containers_server() { return ToolServer{"orvex-containers-mcp", "0.4.0", container_tools, call_tool}; }

}  // namespace orvex::tools
