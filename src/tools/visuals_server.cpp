#include "tools/visuals_server.h"

#include <memory>

#include "tools/visuals_tools.h"

namespace orvex::tools::visuals {

ToolTable tool_table() {
  // The visual and report calls are added here as they are built; until then every call
  // answers "unknown tool {name}".
  return ToolTable();
}

ToolServer server() {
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
