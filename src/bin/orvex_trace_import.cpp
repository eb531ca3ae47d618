// orvex-trace-import BUNDLE [TITLE]: imports one trace bundle into the desktop application's
// data store and prints the result as JSON (see runtime/trace_import.h).
#include <iostream>
#include <string>
#include <vector>

#include "core/private_files.h"
#include "core/worker_pool.h"
#include "runtime/trace_import.h"

int main(int argc, char** argv) {
  orvex::keep_new_files_private();
  std::vector<std::string> args(argv + 1, argv + argc);
  orvex::end_process(orvex::runtime::run_trace_import(args, std::cout, std::cerr));
}
