// The diagnostics seam of the runtime until the diagnostics service exists: a sink that writes
// each diagnostic as one line on standard error, so that nothing a service reports is lost.
// The line holds the severity, component, event, code and message; the details are left out,
// because only the diagnostics service redacts them. Safe to use from any thread.
#pragma once

#include <string>

#include "core/diagnostics_sink.h"

namespace orvex::runtime {

/// "orvex-desktop: diagnostic {severity} {component}/{event} [{code}]: {message}".
std::string diagnostic_line(const DiagnosticInput& input);

class StderrDiagnosticsSink final : public DiagnosticsSink {
 public:
  void emit(DiagnosticInput input) noexcept override;
};

}  // namespace orvex::runtime
