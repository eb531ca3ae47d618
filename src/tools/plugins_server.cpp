// orvex-plugins-mcp: the agent manages the built-in optimizer plugin. It names an operation and
// the plugin (with an optional catalogue version) and nothing else; the application performs
// the action and asks the user where it needs to.
#include "core/error.h"
#include "core/json_members.h"
#include "tools/desktop_request.h"
#include "tools/schema.h"
#include "tools/servers.h"

namespace orvex::tools {

namespace {

using nlohmann::json;

// Describes the one tool this server offers. The schema spells out the ten operation names a
// caller may use, while manage checks no more than that the operation is a string.
json plugin_tools() {
  using namespace schema;
  json arguments = object_of({{"plugin_id", one_of("string", {"optimizers"})}, {"version", string()}}, {"plugin_id"},
                             false);
  return json{{"tools", json::array({tool("plugin_manage",
                                          "Manage built-in Forgeway product plugins. Load the use-orvex-plugins skill. "
                                          "Callers supply only plugin_id and optional catalog version \xe2\x80\x94 never "
                                          "URLs, paths, commands, env, or tokens.",
                                          input({{"operation", one_of("string", {"list", "status", "capabilities",
                                                                                 "enable", "disable", "install", "start",
                                                                                 "stop", "update", "remove"})},
                                                 {"arguments", arguments}},
                                                {"operation", "arguments"}))})}};
}

// Turns a tool call into one desktop request. The local checks come first, so a call with a wrong
// name, no operation or a refused key throws before anything is sent.
json manage(const std::string& name, const json& input) {
  if (name != "plugin_manage") throw Error("unknown tool " + name);
  const json* operation = orvex::json::member(input, "operation");
  if (operation == nullptr || !operation->is_string()) throw Error("operation required");
  const json* given = orvex::json::member(input, "arguments");
  json arguments = given ? *given : json::object();
  if (arguments.is_object()) {
    // The list also takes sessionRef and session_id, which the schema does not advertise. Another
    // key, say `url`, stops the call with that key named in the error.
    if (auto key = first_refused_key(arguments, {"version", "sessionRef", "session_id", "plugin_id"})) {
      throw Error("plugin arguments reject `" + *key + "`");
    }
    // A call of {"operation": "list"} without arguments starts from an empty object and is sent
    // with {"plugin_id": "optimizers"}; a plugin_id the caller gave is kept.
    if (!arguments.contains("plugin_id")) arguments["plugin_id"] = "optimizers";
  }
  return desktop_request(plugins_profile(), "POST", "/v1/plugins/manage",
                     json{{"operation", *operation}, {"arguments", std::move(arguments)}});
}

}  // namespace

ToolServer plugins_server() { return ToolServer{"orvex-plugins-mcp", "0.4.0", plugin_tools, manage}; }

}  // namespace orvex::tools
