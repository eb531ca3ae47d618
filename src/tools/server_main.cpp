#include <csignal>
#include <string_view>

#include "core/json.h"
#include "core/process.h"
#include "tools/servers.h"

namespace orvex::tools {

int serve_main(int argc, char** argv, const ToolServer& server) {
  // A reader that went away must not end the server in the middle of a write.
  std::signal(SIGPIPE, SIG_IGN);
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--dump-tools") {
      try {
        write_all(1, json::dump_pretty(server.tools()) + "\n");
      } catch (const std::exception&) {
        // Nothing to report to: standard output is the only channel.
      }
      return 0;
    }
  }
  run_stdio_server(server);
  return 0;
}

}  // namespace orvex::tools
