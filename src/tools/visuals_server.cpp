/*
 * Joins the tool list to the dispatcher: listed names and a few aliases become table entries that
 * forward their own name and arguments to call_tool, and the server's callbacks draw on that table
 * and list.
 */
#include "tools/visuals_server.h"

#include <memory>

#include "tools/visuals_calls.h"
#include "tools/visuals_tools.h"

namespace orvex::tools::visuals {

ToolTable tool_table() {
  ToolTable table;
  auto add = [&table](std::string name) {
    table.add(name, [name](const nlohmann::json& arguments) { return call_tool(name, arguments); });
  };
  const nlohmann::json list = tools();
  // A named local keeps the array alive while it is walked. A listed name that is not a string
  // throws here.
  for (const nlohmann::json& tool : list["tools"]) add(tool["name"].get<std::string>());
  // Accepted by name although the list does not describe them.
  for (const char* alias : {"visual_create_from_template", "visual_open_in_pane", "visual_save", "visual_save_tsx",
                            "visual_render"}) {
    add(alias);
  }
  return table;
}

ToolServer server() {
  // Shared ownership lets the callback, and its copies, use this one table after the function
  // returns.
  auto table = std::make_shared<const ToolTable>(tool_table());
  ToolServer server;
  server.name = std::string(kServerName);
  server.version = std::string(kServerVersion);
  server.tools = [] { return tools(); };
  server.call_tool = [table](const std::string& name, const nlohmann::json& arguments) {
    return table->call(name, arguments);
  };
  return server;
}

}  // namespace orvex::tools::visuals
