// The page commands of diagnostics: diagnostics_report (the page reports a failure of its own),
// diagnostics_status, diagnostics_query, diagnostics_explain, diagnostics_bundle and
// diagnostics_clear_index, thin wrappers around the one DiagnosticsService that start-up shares.
// The application calls register_commands once while it builds the command table.
#pragma once

namespace orvex::contract {
class CommandRegistry;
}

namespace orvex::diagnostics {

/// Adds the six diagnostics commands and the type they reach (DiagnosticReportRequest).
void register_commands(contract::CommandRegistry& registry);

}  // namespace orvex::diagnostics
