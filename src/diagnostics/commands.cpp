/*
 * Builds the command table entries through which the page reaches diagnostics. The report type is
 * described first, then six async commands are added, each with a handler that receives the shared
 * DiagnosticsService under the name "state". A page report is decoded by report_request_spec,
 * turned into a DiagnosticInput and handed to emit. The other five return what the service call
 * gives them as JSON, and no handler keeps state of its own.
 */
#include "diagnostics/commands.h"

#include "contract/registry.h"
#include "diagnostics/service.h"

namespace orvex::diagnostics {

namespace {

using namespace contract;

constexpr std::string_view kModule = "orvex::diagnostics";

// The eighteen members stand in the same order as in report_request_spec, and the five plain
// fields are the ones that reader requires. A member added to one list belongs in the other at the
// same position.
void describe_records(CommandRegistry& registry) {
  registry.structure("DiagnosticReportRequest", kModule)
      .docs(" A failure the page reports about itself. The service fills in the instance and\n"
            " validates, redacts and queues it; the page is never told whether it was kept.")
      .field("severity", "text")
      .field("component", "text")
      .field("event", "text")
      .field("code", "text")
      .field("message", "text")
      .optional_field("retryable", "bool")
      .optional_field("session_id", "text?")
      .optional_field("turn_id", "text?")
      .optional_field("tool_call_id", "text?")
      .optional_field("command_id", "text?")
      .optional_field("visual_id", "text?")
      .optional_field("visual_revision", "json")
      .optional_field("container_id", "text?")
      .optional_field("rollout_id", "text?")
      .optional_field("stream_id", "text?")
      .optional_field("optimizer_run_id", "text?")
      .optional_field("trace_id", "text?")
      .optional_field("details", "json");
}

}  // namespace

void register_commands(CommandRegistry& registry) {
  describe_records(registry);

  // The answer is null whatever became of the report: accepted, dropped by a full queue or
  // refused by validation (the status counts the refusals).
  registry.add({.name = "diagnostics_report", .mode = Mode::async, .result = "nothing"},
               params(shared<DiagnosticsService>("state"),
                      arg<DiagnosticReportRequest>("request", report_request_spec())),
               [](DiagnosticsService& service, const DiagnosticReportRequest& request) {
                 // to_input moves the strings out of the request it is called on, so it needs an
                 // rvalue. The request arrives const, hence the copy.
                 DiagnosticReportRequest copy = request;
                 service.emit(std::move(copy).to_input());
               });
  registry.add({.name = "diagnostics_status", .mode = Mode::async, .result = "json"},
               params(shared<DiagnosticsService>("state")),
               [](DiagnosticsService& service) { return service.status(); });
  registry.add({.name = "diagnostics_query", .mode = Mode::async, .result = "json"},
               params(shared<DiagnosticsService>("state"), arg<OpaqueJson>("request")),
               [](DiagnosticsService& service, const nlohmann::json& request) {
                 // The JSON goes through query::parse first, so the service receives the parsed
                 // form. The explain and bundle handlers differ: they pass the raw JSON on and
                 // leave its reading to the service.
                 return service.query(query::parse(request));
               });
  registry.add({.name = "diagnostics_explain", .mode = Mode::async, .result = "json"},
               params(shared<DiagnosticsService>("state"), arg<OpaqueJson>("request")),
               [](DiagnosticsService& service, const nlohmann::json& request) { return service.explain(request); });
  registry.add({.name = "diagnostics_bundle", .mode = Mode::async, .result = "json"},
               params(shared<DiagnosticsService>("state"), arg<OpaqueJson>("request")),
               [](DiagnosticsService& service, const nlohmann::json& request) { return service.bundle(request); });
  registry.add({.name = "diagnostics_clear_index", .mode = Mode::async, .result = "json"},
               params(shared<DiagnosticsService>("state")),
               [](DiagnosticsService& service) { return service.clear_index(); });
}

}  // namespace orvex::diagnostics
