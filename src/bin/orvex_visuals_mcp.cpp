// orvex-visuals-mcp: the coding agent's tool server for visuals and reports. It speaks JSON-RPC
// on standard input and output until its input ends; "--dump-tools" prints its tool list as
// pretty JSON instead and exits.
#include "core/private_files.h"
#include "core/worker_pool.h"
#include "tools/servers.h"
#include "tools/visuals_server.h"

int main(int argc, char** argv) {
  orvex::keep_new_files_private();
  orvex::end_process(orvex::tools::serve_main(argc, argv, orvex::tools::visuals::server()));
}
