// The six tool servers beside orvex-visuals-mcp, each the stdio loop's ToolServer: its name,
// version "0.4.0", its tool list and its calls. Each call checks a few arguments, shapes one
// request and sends it through desktop_request.h with the server's profile; nothing is kept
// between calls.
#pragma once

#include "tools/stdio_server.h"

namespace orvex::tools {

ToolServer optimizers_server();   ///< orvex-optimizers-mcp
ToolServer containers_server();   ///< orvex-containers-mcp
ToolServer session_server();      ///< orvex-session-mcp
ToolServer diagnostics_server();  ///< orvex-diagnostics-mcp
ToolServer plugins_server();      ///< orvex-plugins-mcp
ToolServer traces_server();       ///< orvex-traces-mcp

/// The main of a tool server: "--dump-tools" prints the list as pretty JSON and exits;
/// otherwise the stdio loop runs until its input ends.
int serve_main(int argc, char** argv, const ToolServer& server);

}  // namespace orvex::tools
