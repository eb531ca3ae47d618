// The main of every area's tests: it runs the tests, then ends as each program of ours ends
// (end_process), since work the tests started on the pool, such as the desktop's start-up tasks,
// may still be running.
#include <gtest/gtest.h>

#include "core/worker_pool.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  orvex::end_process(RUN_ALL_TESTS());
}
