// orvex-containers-mcp: one of the coding agent's tool servers (tools/servers.h). It speaks JSON-RPC
// on standard input and output until its input ends; "--dump-tools" prints its tool list.
#include "core/private_files.h"
#include "core/worker_pool.h"
#include "tools/servers.h"

int main(int argc, char** argv) {
  orvex::keep_new_files_private();
  orvex::end_process(orvex::tools::serve_main(argc, argv, orvex::tools::containers_server()));
}
