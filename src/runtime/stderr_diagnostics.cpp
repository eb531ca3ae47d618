/*
 * Formats a diagnostic as a single text line and writes it to standard error, swallowing whatever
 * formatting or writing throws so that emit can be noexcept.
 */
#include "runtime/stderr_diagnostics.h"

#include "core/report.h"

namespace orvex::runtime {

std::string diagnostic_line(const DiagnosticInput& input) {
  return std::string(kReportPrefix) + "diagnostic " + input.severity + " " + input.component + "/" + input.event + " [" + input.code +
         "]: " + input.message;
}

void StderrDiagnosticsSink::emit(DiagnosticInput input) noexcept {
  try {
    write_stderr_line(diagnostic_line(input));
  } catch (...) {
    // A sink never fails its caller.
  }
}

}  // namespace orvex::runtime
