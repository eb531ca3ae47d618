// The diagnostics routes: the service's own reads. Every body is a diagnostic query; the tool
// server adds the agent's "sessionRef" to each, which is no query field and is dropped first
// (an agent filters by its session with "session_id").
#include "runtime/diagnostics_routes.h"

#include <algorithm>

#include "core/error.h"
#include "diagnostics/query.h"
#include "diagnostics/service.h"
#include "ipc/route_table.h"

namespace orvex::runtime {

namespace {

using ipc::RouteCall;

constexpr std::string_view kPrefix = "/v1/diagnostics/";

std::optional<nlohmann::json> dispatch(const RouteCall& call) {
  if (!call.path.starts_with(kPrefix)) return std::nullopt;
  const std::string_view route = call.path.substr(kPrefix.size());
  nlohmann::json body = call.input;
  if (body.is_object()) body.erase("sessionRef");

  auto service = call.shared<diagnostics::DiagnosticsService>("the diagnostics service");
  const bool post = call.method == "POST";
  if (route == "status" && (post || call.method == "GET")) return service->status();
  if (post && route == "query") return service->query(diagnostics::query::parse(body));
  if (post && route == "tail") {
    diagnostics::DiagnosticQuery query = diagnostics::query::parse(body);
    query.cursor.reset();
    query.limit = std::min<std::size_t>(query.limit, 50);
    return service->query(query);
  }
  if (post && route == "explain") return service->explain(body);
  if (post && route == "bundle") return service->bundle(body);
  if (post && route == "clear-index") return service->clear_index();
  return std::nullopt;
}

}  // namespace

void register_diagnostics_routes(ipc::RouteTable& routes) { routes.add(ipc::RouteFamily::diagnostics, dispatch); }

}  // namespace orvex::runtime
