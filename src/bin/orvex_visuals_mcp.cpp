// orvex-visuals-mcp: the coding agent's tool server for visuals and reports. It speaks JSON-RPC
// on standard input and output until its input ends; "--dump-tools" prints its tool list as
// pretty JSON instead and exits.
#include <csignal>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/process.h"
#include "tools/stdio_server.h"
#include "tools/visuals_server.h"
#include "tools/visuals_tools.h"

int main(int argc, char** argv) {
  // A reader that went away must not end the server in the middle of a write.
  std::signal(SIGPIPE, SIG_IGN);
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--dump-tools") {
      try {
        orvex::write_all(1, orvex::json::dump_pretty(orvex::tools::visuals::tools()) + "\n");
      } catch (const std::exception&) {
        // Nothing to report to: standard output is the only channel.
      }
      return 0;
    }
  }
  orvex::tools::run_stdio_server(orvex::tools::visuals::server());
  return 0;
}
