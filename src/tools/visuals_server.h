// The visuals tool server orvex-visuals-mcp: the agent's tools for visuals and reports, served
// over the stdio loop. Its list is visuals_tools.h; each call goes to the desktop application
// through the loopback request of visuals_request.h.
#pragma once

#include <string_view>

#include "tools/stdio_server.h"
#include "tools/tool_table.h"

namespace orvex::tools::visuals {

inline constexpr std::string_view kServerName = "orvex-visuals-mcp";
inline constexpr std::string_view kServerVersion = "0.4.0";

/// The calls the server carries out, by tool name.
ToolTable tool_table();

/// The server as the stdio loop runs it: its name, version, list and calls.
ToolServer server();

}  // namespace orvex::tools::visuals
