// orvex-traces-mcp: the agent lists, reads, queries and opens traces. The server checks the
// argument names only; queries, snapshots and the opening of visuals are the application's.
#include "core/error.h"
#include "core/json_members.h"
#include "tools/desktop_request.h"
#include "tools/schema.h"
#include "tools/servers.h"

namespace orvex::tools {

namespace {

using nlohmann::json;

// Describes the single tool, trace_manage. Its operation names have to agree with those manage
// accepts: "list" plus the five routes in its loop.
json trace_tools() {
  using namespace schema;
  json arguments = object_of({{"trace_id", string()},
                              {"snapshot_id", string()},
                              {"query", described(object(), "Typed trace query. Fields are allow-listed and compile to "
                                                            "a parameterized statement; a hard row cap applies.")}},
                             {}, false);
  return json{{"tools", json::array({tool("trace_manage",
                                          "Inspect sealed Rirur V5 archives, run typed read-only queries over the trace "
                                          "index, and open a trace in the Desktop right panel. Archives are never "
                                          "mutated and no SQL is accepted. Load the use-orvex-traces skill.",
                                          input({{"operation", one_of("string", {"list", "get", "open", "query",
                                                                                 "snapshot", "open_query"})},
                                                 {"arguments", arguments}},
                                                {"operation"}))})}};
}

// Checks run in a fixed order: tool name, operation, argument names, then the route. Each failed
// check throws before any request is sent.
json manage(const std::string& name, const json& input) {
  if (name != "trace_manage") throw Error("unknown tool " + name);
  const json* operation = orvex::json::member(input, "operation");
  if (operation == nullptr || !operation->is_string()) throw Error("operation required");
  const json* given = orvex::json::member(input, "arguments");
  // A copy, because the input is const and the arguments are moved into the request below; when
  // absent they become an empty object.
  json arguments = given ? *given : json::object();
  // Runs before the operation is looked at, so a refused key fails "list" as well, although "list"
  // sends no arguments. "session_id" and "sessionRef" pass here without being in the schema above.
  if (auto key = first_refused_key(arguments, {"trace_id", "snapshot_id", "query", "session_id", "sessionRef"})) {
    throw Error("trace arguments reject `" + *key + "`");
  }
  const std::string& op = operation->get_ref<const std::string&>();
  if (op == "list") return desktop_request(traces_profile(), "GET", "/v1/traces");
  // The operation is added to the path only once it equals one of these names: "snapshot" posts to
  // /v1/traces/snapshot, while "Snapshot" falls through to the error.
  for (std::string_view route : {"get", "open", "query", "snapshot", "open_query"}) {
    if (op == route) return desktop_request(traces_profile(), "POST", "/v1/traces/" + op, std::move(arguments));
  }
  throw Error("unknown trace operation `" + op + "`");
}

}  // namespace

// The values follow the field order of ToolServer; both functions are handed over uncalled, for
// the loop to run.
ToolServer traces_server() { return ToolServer{"orvex-traces-mcp", "0.4.0", trace_tools, manage}; }

}  // namespace orvex::tools
