// Diagnostics of the tool loopback server's requests: every reply outside 200 to 299 becomes a
// failure diagnostic, and every success that took 5 seconds or more a slow-call diagnostic, so
// that a failing or slow tool call of the agent can be found and explained later. The request
// is named by its path with long identifiers replaced by "{id}", and tied to the identifiers
// its body carries.
//
// The recorders hand the diagnostic to the diagnostics service and return; recording never changes
// or fails the reply. All functions are safe to call from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "diagnostics/service.h"
#include "ipc/json_server.h"

namespace orvex::ipc {

/// A success that takes this long or longer is recorded as slow.
inline constexpr std::chrono::milliseconds kSlowCall{5000};

/// The path without its query, each segment of 13 or more bytes that holds "_" replaced by
/// "{id}": "/v1/visuals/vis_0f3a9c2b7d1e4a/render?x=1" gives "/v1/visuals/{id}/render".
std::string redacted_operation(std::string_view path);

/// The identifiers a request body carries ("sessionRef" or "session_id", "visualId" or
/// "visual_id", and so on for container, rollout, stream, optimizer run, trace and command):
/// text values only, the camelCase key first. Empty for a body that is not an object.
diagnostics::Correlation correlation_from_ipc_body(const nlohmann::json& body);

/// The value under `first` when `value` is an object that has it (whatever its type, null
/// included), else the value under `second`, else nullptr.
const nlohmann::json* json_field(const nlohmann::json& value, std::string_view first, std::string_view second);

/// Emits the failure diagnostic of `reply` (component "mcp", event "mcp.request.failed").
void record_ipc_failure(diagnostics::DiagnosticsService& sink, const std::string& operation,
                        const JsonHttpResponse& reply, const diagnostics::Correlation& correlation,
                        std::chrono::nanoseconds elapsed);

/// Emits the slow-call diagnostic (component "mcp", event "mcp.request.slow").
void record_slow_call(diagnostics::DiagnosticsService& sink, const std::string& operation,
                      const diagnostics::Correlation& correlation,
                      std::chrono::nanoseconds elapsed);

/// Records what a finished request calls for: the failure diagnostic for a status outside 200
/// to 299, else the slow-call diagnostic when `elapsed` is kSlowCall or more, else nothing.
void record_request(diagnostics::DiagnosticsService& sink, const std::string& operation,
                    const JsonHttpResponse& reply, const diagnostics::Correlation& correlation,
                    std::chrono::nanoseconds elapsed);

}  // namespace orvex::ipc
