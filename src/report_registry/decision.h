// Deciding a visibility request, end to end: the decision is recorded first (so a second
// decision is refused while the hosted step runs), an approval then shares, promotes or
// unpublishes the seal on the hosted artifact service, and the outcome is recorded on the
// request. The share's committed event is broadcast once it has committed. Blocks on the
// database and HTTP; thread-safe.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "report_registry/registry.h"
#include "reports/visibility.h"
#include "storage/committed_events.h"

namespace orvex::report_registry {

/// Where the hosted service is and with which key it is reached.
struct HostedBackend {
  std::string backend_url;
  std::optional<std::string> api_key;
};
/// Resolves the backend at the moment an approval needs it; throws its own resolution error.
using BackendResolver = std::function<HostedBackend()>;

/// Records the decision made by "human" now; for an approval runs the hosted step and records
/// "executed" or "failed" (with the step's outermost message). Returns the request as stored
/// last; a failed hosted step is thrown after it has been recorded.
reports::ReportVisibilityRequest decide_visibility_request(const ReportRegistry& registry,
                                                           const storage::CommittedEvents& events,
                                                           std::string_view request_id, bool approved,
                                                           const BackendResolver& resolve_backend);

}  // namespace orvex::report_registry
