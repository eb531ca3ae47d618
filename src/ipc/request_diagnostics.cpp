/*
 * Chooses at most one diagnostic for a finished request and fills it from the reply, the elapsed
 * time and the ids in the request body. record_request is the decision point: it passes failures
 * to record_ipc_failure and slow successes to record_slow_call. The caller prepares the operation
 * and correlation beforehand with redacted_operation and correlation_from_ipc_body, and nothing
 * here keeps state between calls.
 */
#include "ipc/request_diagnostics.h"

#include <algorithm>

#include "core/json.h"

namespace orvex::ipc {

using diagnostics::Correlation;
using diagnostics::DiagnosticInput;
using diagnostics::Severity;

namespace {

// Body keys and the correlation field each fills, camelCase key first.
struct CorrelationKey {
  std::string_view first;
  std::string_view second;
  std::string_view field;
};
constexpr CorrelationKey kCorrelationKeys[] = {
    {"sessionRef", "session_id", "session_id"},
    {"visualId", "visual_id", "visual_id"},
    {"containerId", "container_id", "container_id"},
    {"rolloutId", "rollout_id", "rollout_id"},
    {"streamId", "stream_id", "stream_id"},
    {"optimizerRunId", "optimizer_run_id", "optimizer_run_id"},
    {"traceId", "trace_id", "trace_id"},
    {"commandId", "command_id", "command_id"},
};

// Rounds toward zero: 1.9 ms is reported as 1.
std::int64_t whole_milliseconds(std::chrono::nanoseconds elapsed) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

// The pointer refers into body and is valid only while body lives unchanged. A key holding null is
// still found, so callers that need text check the type themselves.
const nlohmann::ordered_json* member(const nlohmann::ordered_json& body, std::string_view key) {
  if (!body.is_object()) return nullptr;
  auto found = body.find(key);
  return found == body.end() ? nullptr : &*found;
}

}  // namespace

std::string redacted_operation(std::string_view path) {
  path = path.substr(0, path.find('?'));
  std::string out;
  for (;;) {
    std::size_t slash = path.find('/');
    std::string_view segment = path.substr(0, slash);
    // Length and underscore are the whole test, so a fixed word such as "review_window" (13 bytes)
    // is replaced too, while "report-visibility-requests" stays because it has no underscore.
    if (segment.size() >= 13 && segment.find('_') != std::string_view::npos) {
      out += "{id}";
    } else {
      out += segment;
    }
    if (slash == std::string_view::npos) break;
    out += '/';
    path.remove_prefix(slash + 1);
  }
  return out;
}

const nlohmann::json* json_field(const nlohmann::json& value, std::string_view first, std::string_view second) {
  if (!value.is_object()) return nullptr;
  if (auto found = value.find(first); found != value.end()) return &*found;
  if (auto found = value.find(second); found != value.end()) return &*found;
  return nullptr;
}

Correlation correlation_from_ipc_body(const nlohmann::json& body) {
  Correlation correlation;
  for (const CorrelationKey& key : kCorrelationKeys) {
    const nlohmann::json* value = json_field(body, key.first, key.second);
    // json_field settles on the first key present before the type is checked: {"traceId": null,
    // "trace_id": "t1"} sets no trace id.
    if (value != nullptr && value->is_string()) correlation.set(key.field, value->get<std::string>());
  }
  return correlation;
}

void record_ipc_failure(diagnostics::DiagnosticsService& sink, const std::string& operation,
                        const JsonHttpResponse& reply, const Correlation& correlation,
                        std::chrono::nanoseconds elapsed) {
  const nlohmann::ordered_json& body = reply.body;
  std::string code = "mcp_request_failed";
  if (const auto* value = member(body, "code"); value != nullptr && value->is_string()) {
    std::string text = value->get<std::string>();
    // The reply's own code is taken only when it passes as an identifier; otherwise the generic
    // code stays.
    if (diagnostics::is_code_identifier(text)) code = std::move(text);
  }
  std::string message = "IPC request failed";
  const nlohmann::ordered_json* said = member(body, "message");
  // Falls back on absence only: with {"message": 5, "error": "x"} the generic message stays.
  if (said == nullptr) said = member(body, "error");
  if (said != nullptr && said->is_string()) message = said->get<std::string>();

  DiagnosticInput input = DiagnosticInput::make(reply.status >= 500 ? Severity::error : Severity::warn, "mcp",
                                                "mcp.request.failed", std::move(code), std::move(message));
  // 503 is retryable and an error, 429 is retryable yet only a warning, and 400 is a warning that
  // is not retryable.
  input.retryable = reply.status == 429 || reply.status >= 500;
  input.correlation = correlation;
  // This assignment replaces the whole object, so the optional keys must be added after it.
  input.details = {{"operation", operation}, {"status", reply.status}, {"duration_ms", whole_milliseconds(elapsed)}};
  if (const auto* remediation = member(body, "remediation")) input.details["remediation"] = json::to_value(*remediation);
  if (const auto* missing = member(body, "missingOperations")) {
    input.details["missing_operations"] = json::to_value(*missing);
  }
  sink.emit(std::move(input));
}

void record_slow_call(diagnostics::DiagnosticsService& sink, const std::string& operation,
                      const Correlation& correlation, std::chrono::nanoseconds elapsed) {
  std::int64_t duration_ms = whole_milliseconds(elapsed);
  DiagnosticInput input = DiagnosticInput::make(Severity::info, "mcp", "mcp.request.slow", "mcp_request_slow",
                                                operation + " took " + std::to_string(duration_ms) + "ms");
  input.correlation = correlation;
  input.details = {{"operation", operation}, {"duration_ms", duration_ms}};
  sink.emit(std::move(input));
}

void record_request(diagnostics::DiagnosticsService& sink, const std::string& operation,
                    const JsonHttpResponse& reply, const Correlation& correlation, std::chrono::nanoseconds elapsed) {
  // Failure is tested first, so a request that is both slow and failed gives one diagnostic, whose
  // duration_ms still shows the time.
  if (reply.status < 200 || reply.status > 299) {
    record_ipc_failure(sink, operation, reply, correlation, elapsed);
  } else if (elapsed >= kSlowCall) {
    record_slow_call(sink, operation, correlation, elapsed);
  }
}

}  // namespace orvex::ipc
