// The test program doubles as the diagram render child, as orvex-desktop does: started with
// "__render-mermaid" it only renders, so render_isolated can start the running executable.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/worker_pool.h"
#include "visuals/render_child.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (orvex::visuals::mermaid::hidden_mode_requested(args)) return orvex::visuals::mermaid::run_hidden_mode(args);
  testing::InitGoogleTest(&argc, argv);
  orvex::end_process(RUN_ALL_TESTS());
}
