#include "runtime/stderr_diagnostics.h"

#include <cstdio>

namespace orvex::runtime {

std::string diagnostic_line(const DiagnosticInput& input) {
  return "orvex-desktop: diagnostic " + input.severity + " " + input.component + "/" + input.event + " [" + input.code +
         "]: " + input.message;
}

void StderrDiagnosticsSink::emit(DiagnosticInput input) noexcept {
  try {
    std::string line = diagnostic_line(input) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  } catch (...) {
    // A sink never fails its caller.
  }
}

}  // namespace orvex::runtime
