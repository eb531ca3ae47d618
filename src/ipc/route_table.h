// The routing of the tool loopback server. Every request is checked against the bearer token,
// its input value is built (the JSON body, or without one the query string as an object), and
// it is handed to the family that owns its method and path; the family's JSON value becomes a
// 200 reply and its failure a JSON error reply: 401 for an unauthorized failure, a family's own
// reply for a failure it maps (409 for a container preflight refusal or a plugin that is not
// ready), 400 {"error": outermost message} for anything else. A family that knows no route for
// a request answers 400 with its own "unsupported ... route {method} {path}" text; there is no
// 404. Replies outside 2xx and slow calls become diagnostics.
//
// This area is transport only: it knows no service. Route families are added by the areas that
// own their data, one line each, in the area's register_routes(RouteTable&):
//
//   void register_routes(ipc::RouteTable& routes) {
//     routes.add(ipc::RouteFamily::traces, dispatch_traces);
//   }
//
// A handler returns nullopt for a call that is not one of its routes, so that the family's
// next handler, and in the end its unsupported-route answer, gets it. It finds its services
// among the application's shared objects (RouteCall::shared).
//
// Thread safety: the table is built once and then only read; route_request may run on many
// connection threads at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "contract/app_handle.h"
#include "contract/shared.h"
#include "core/error.h"
#include "diagnostics/service.h"
#include "ipc/json_server.h"

namespace orvex::ipc {

/// The route families, in the order a request is matched against them.
enum class RouteFamily {
  review_observations,   ///< GET, route path beginning with "/v1/review-observations/"
  review_window,         ///< POST "/v1/review-window/resize"
  plugins,               ///< any method, route path beginning with "/v1/plugins"
  session_presentation,  ///< POST "/v1/sessions/present"
  optimizers,            ///< any method, route path beginning with "/v1/optimizers"
  traces,                ///< any method, route path beginning with "/v1/traces"
  diagnostics,           ///< any method, route path beginning with "/v1/diagnostics"
  reports,               ///< route path beginning with "/v1/reports", "/v1/report-seals" or
                         ///< "/v1/report-visibility-requests"
  containers,            ///< route path beginning with "/v1/containers" (rollouts included)
  visuals,               ///< everything else: health, visuals, seals, templates, the window snapshot
};

/// The family a request goes to, by its method and route path.
RouteFamily route_family(std::string_view method, std::string_view route_path);

/// What every handler may reach, for the life of the server.
struct RouteContext {
  /// The application's shared objects (the runtime, its parts and the services). Held weakly:
  /// the registry may own the server itself.
  std::weak_ptr<const contract::SharedObjects> shared;
  /// The window shell's application handle; null where there is no window.
  std::shared_ptr<contract::AppHandle> app;
  /// Where request diagnostics go (the runtime's diagnostics service); null drops them.
  std::shared_ptr<diagnostics::DiagnosticsService> diagnostics;
};

/// One request as a handler sees it.
struct RouteCall {
  const RouteContext& context;
  /// The method as received ("GET", "POST"; a family sees no other).
  std::string_view method;
  /// The route path: the request path without its query.
  std::string_view path;
  /// The input value: the body when it is not null, else the query string as an object.
  const nlohmann::json& input;
  /// True once the caller has hung up; a route that waits stops waiting then. Null when the call
  /// does not come over a connection.
  std::function<bool()> client_gone = {};

  /// The shared object of type T, never null. Throws Error "{name} is not available" when
  /// none is registered (the service has not started, or the application is ending).
  template <class T>
  std::shared_ptr<T> shared(std::string_view name) const {
    std::shared_ptr<const contract::SharedObjects> registry = context.shared.lock();
    std::shared_ptr<T> object = registry ? registry->get<T>() : nullptr;
    if (!object) throw Error(std::string(name) + " is not available");
    return object;
  }
};

/// Answers a call with its JSON value, or nullopt when the call is not one of its routes. A
/// failure is thrown (orvex::Error) and answered by the table.
using RouteHandler = std::function<std::optional<nlohmann::json>(const RouteCall&)>;

/// A reply for the failures it recognises; nullopt for others.
using FailureReply = std::function<std::optional<JsonHttpResponse>(const Error&)>;

class RouteTable {
 public:
  /// A table holding the health route (GET /health) and no family's routes yet.
  RouteTable();

  /// Adds `handler` to `family`, after the handlers added to it before.
  void add(RouteFamily family, RouteHandler handler);

  /// Adds a failure reply, tried after the unauthorized one and after those added before (a
  /// family whose failures carry their own JSON form adds one).
  void add_failure_reply(FailureReply reply);

  /// The reply of a failed route: 401 {"error": message} when the chain holds Unauthorized,
  /// the first added failure reply that recognises it, else 400 {"error": the outermost
  /// message}.
  JsonHttpResponse failure_reply(const Error& error) const;

  /// Answers one request: the bearer check, the input value, the family's handlers, the
  /// failure mapping and the request's diagnostics. Never throws.
  JsonHttpResponse route_request(const RouteContext& context, std::string_view token,
                                 const JsonHttpRequest& request) const;

 private:
  std::vector<std::pair<RouteFamily, RouteHandler>> handlers_;
  std::vector<FailureReply> failure_replies_;
};

/// True when `authorization` is "Bearer " followed by exactly `token`, blanks after the token
/// allowed. The token is compared in constant time.
bool bearer_matches(const std::optional<std::string>& authorization, std::string_view token);

/// `path` with `prefix` removed from its start as often as it repeats there; route paths name
/// their records after a family's prefix.
inline std::string_view strip_repeated_prefix(std::string_view path, std::string_view prefix) {
  while (!prefix.empty() && path.starts_with(prefix)) path.remove_prefix(prefix.size());
  return path;
}

/// `path` with `suffix` removed from its end as often as it repeats there.
inline std::string_view strip_repeated_suffix(std::string_view path, std::string_view suffix) {
  while (!suffix.empty() && path.ends_with(suffix)) path.remove_suffix(suffix.size());
  return path;
}

/// The query string (the text after "?", or nullopt) as an object of texts: "+" and %XX
/// decoded in values (not in keys), invalid UTF-8 replaced, "limit" and "offset" as integers
/// when they are decimal 64-bit integers, the last of repeated keys kept.
nlohmann::json query_json(std::optional<std::string_view> query);

}  // namespace orvex::ipc
