// orvex-diagnostics-mcp: the agent reads the application's diagnostic record. The server checks
// the argument names only; every bound is the application's query parser's.
#include "core/error.h"
#include "core/json_members.h"
#include "tools/desktop_request.h"
#include "tools/schema.h"
#include "tools/servers.h"

namespace orvex::tools {

namespace {

using nlohmann::json;

// Read by both the schema and the name check in manage, so an identity added here is offered to
// the agent and accepted in one step.
const std::vector<std::string_view> kIdentities = {"instance_id", "session_id",  "turn_id",         "tool_call_id",
                                                   "command_id",  "visual_id",   "container_id",    "rollout_id",
                                                   "stream_id",   "optimizer_run_id", "trace_id"};

json diagnostics_tools() {
  using namespace schema;
  // The ranges and value lists here inform the agent; manage forwards the values without comparing
  // them, so a limit of 900 still reaches the application.
  schema::Properties properties = {
      {"scope", array_of(one_of("string", {"renderer", "visuals", "containers", "streams", "mcp", "optimizers",
                                           "providers", "sessions", "storage", "diagnostics"}))},
      {"component", array_of(string())},
      {"severity", array_of(one_of("string", {"debug", "info", "warn", "error"}))},
      {"code", described(array_of(string()), "Stable diagnostic codes, e.g. unsupported_trace_projection_schema.")},
      {"event", array_of(string())},
      {"since", described(string(), "Window such as 20m, 2h, or 7d. 7d is the maximum.")},
      {"until", string()},
      {"limit", integer_between(1, 500)},
      {"cursor", described(integer(), "Journal sequence from a previous response.")},
  };
  for (std::string_view identity : kIdentities) properties.emplace_back(std::string(identity), string());
  return json{
      {"tools",
       json::array({tool("diagnostics_manage",
                         "Query the local diagnostic record of this Forgeway instance. Correlates renderer, WebKitGTK, "
                         "MCP, container, stream, visual, optimizer, and provider failures by shared identity. "
                         "Operations: status, query, tail, explain, bundle. `explain` takes the identities you already "
                         "hold (visual_id, session_id, rollout_id, stream_id, trace_id, \xe2\x80\xa6) and returns the "
                         "upstream cause, its downstream symptoms, the evidence, and a remediation. Everything is "
                         "local; no raw query language, SQL, or filesystem access is accepted. Load the "
                         "use-orvex-diagnostics skill.",
                         input({{"operation", one_of("string", {"status", "query", "tail", "explain", "bundle"})},
                                {"arguments", object_of(properties, {}, false)}},
                               {"operation"}))})}};
}

// Checks run from the outside in (tool name, operation, argument names) and the route is chosen
// last, so a refused call sends nothing.
json manage(const std::string& name, const json& input) {
  if (name != "diagnostics_manage") throw Error("unknown tool " + name);
  const json* operation = orvex::json::member(input, "operation");
  if (operation == nullptr || !operation->is_string()) throw Error("operation required");
  const json* given = orvex::json::member(input, "arguments");
  // A copy, because `input` is const and the arguments are later moved into the request.
  json arguments = given ? *given : json::object();
  if (arguments.is_object()) {
    // "sessionRef" is accepted although the schema does not list it. desktop_request keeps a given
    // one, and it adds none when the arguments hold "session_id", which is among the identities.
    std::vector<std::string_view> allowed = {"scope", "component", "severity", "code",   "event",     "since",
                                             "until", "limit",     "cursor",   "sessionRef"};
    allowed.insert(allowed.end(), kIdentities.begin(), kIdentities.end());
    if (auto key = first_refused_key(arguments, allowed)) throw Error("diagnostics arguments reject `" + *key + "`");
  } else if (!arguments.is_null()) {
    // JSON null passes this test and is sent as the body as it stands.
    throw Error("diagnostics arguments must be an object");
  }
  const std::string& op = operation->get_ref<const std::string&>();
  for (std::string_view route : {"status", "query", "tail", "explain", "bundle"}) {
    // Accepts the short and the prefixed name: "tail" and "diagnostics_tail" both lead to
    // /v1/diagnostics/tail. The path is built from the fixed list, not from the agent's text.
    if (op != route && op != "diagnostics_" + std::string(route)) continue;
    const std::string path = "/v1/diagnostics/" + std::string(route);
    // Drops the arguments after their names were checked; the profile then sends {} with the
    // session, if one is known.
    if (route == "status") return desktop_request(diagnostics_profile(), "POST", path);
    // Moving inside the loop is sound because the function returns at once, so no later pass sees
    // the emptied value.
    return desktop_request(diagnostics_profile(), "POST", path, std::move(arguments));
  }
  throw Error("unknown diagnostics operation `" + op + "`");
}

}  // namespace

ToolServer diagnostics_server() { return ToolServer{"orvex-diagnostics-mcp", "0.4.0", diagnostics_tools, manage}; }

}  // namespace orvex::tools
