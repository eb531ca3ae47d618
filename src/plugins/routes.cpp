/*
 * Pairs a call under /v1/plugins with an operation name and an arguments object, and runs it
 * through a PluginService built for that one call. match does the pairing, and dispatch then finds
 * the shared objects, checks the session and calls manage. A path that matches nothing gives
 * nullopt instead of an error. Failures are thrown, and the handler that register_routes adds
 * turns a PluginNotReady into a reply.
 */
#include "plugins/routes.h"

#include <cstdlib>

#include "approvals/broker.h"
#include "core/json_members.h"
#include "core/text.h"
#include "ipc/route_table.h"
#include "plugins/service.h"
#include "session/app_page.h"
#include "session/routes.h"

namespace orvex::plugins {

namespace {

// The trailing slash matters: "/v1/plugins/optimizers/stop" leaves "stop", while the bare
// "/v1/plugins/optimizers" does not match.
constexpr std::string_view kActionPrefix = "/v1/plugins/optimizers/";

using orvex::json::member;

// The operation a route stands for, with its arguments; nothing for a path of no route.
std::optional<std::pair<std::string, nlohmann::json>> match(const ipc::RouteCall& call) {
  const std::string_view path = call.path;
  if (call.method == "GET") {
    if (path == "/v1/plugins" || path == "/v1/plugins/") return std::pair{"list", default_arguments(call.input)};
    if (path == "/v1/plugins/optimizers") return std::pair{"status", default_arguments(call.input)};
    if (path == "/v1/plugins/optimizers/capabilities") {
      return std::pair{"capabilities", default_arguments(call.input)};
    }
    return std::nullopt;
  }
  if (path == "/v1/plugins/manage") {
    const nlohmann::json* operation = member(call.input, "operation");
    if (!operation || !operation->is_string()) throw Error("operation required");
    // A given "arguments" value replaces the defaults whole, so a "version" beside it at the top
    // level of the input is then not consulted.
    const nlohmann::json* arguments = member(call.input, "arguments");
    return std::pair{operation->get<std::string>(), arguments ? *arguments : default_arguments(call.input)};
  }
  if (path.starts_with(kActionPrefix)) {
    std::string_view action = path.substr(kActionPrefix.size());
    if (service::is_action(action)) return std::pair{std::string(action), default_arguments(call.input)};
  }
  return std::nullopt;
}

std::optional<nlohmann::json> dispatch(const ipc::RouteCall& call) {
  std::optional<std::pair<std::string, nlohmann::json>> route = match(call);
  if (!route) return std::nullopt;
  const auto& [operation, arguments] = *route;
  std::optional<std::string> session = requesting_session(call.input);

  std::shared_ptr<const contract::SharedObjects> shared = call.context.shared.lock();
  // A null broker is tolerated here because the reading operations can do without one. An
  // operation name that is not known also stops at this check when there is no broker, before
  // manage can reject it.
  std::shared_ptr<approvals::ApprovalBroker> broker = shared ? shared->get<approvals::ApprovalBroker>() : nullptr;
  // Reading operations never ask for an approval, so they work without a broker.
  if (!broker && operation != "list" && operation != "status" && operation != "capabilities") {
    throw Error("plugin approval broker is unavailable");
  }
  // One token serves every conversation: an action is only asked for a session that exists.
  if (service::is_action(operation) && session && !is_blank(*session)) {
    session::require_session(call, std::string(trim(*session)));
  }
  auto registry = call.shared<PluginRegistry>("the plugin registry");
  auto manager = call.shared<OptimizerManager>("the optimizer manager");
  session::AppPage page(call.context.app.get());
  PluginService service(*registry, *manager, broker.get(), page);
  return service.manage(operation, arguments, session);
}

}  // namespace

std::optional<std::string> requesting_session(const nlohmann::json& input) {
  const nlohmann::json* found = member(input, "sessionRef");
  // "session_id" is read only when "sessionRef" is absent: {"sessionRef": 7, "session_id": "a"}
  // skips "a" and goes on to the environment variable.
  if (!found) found = member(input, "session_id");
  if (found && found->is_string()) return found->get<std::string>();
  const char* variable = std::getenv("ORVEX_SESSION_ID");
  if (variable != nullptr && is_valid_utf8(variable)) return std::string(variable);
  return std::nullopt;
}

nlohmann::json default_arguments(const nlohmann::json& input) {
  const nlohmann::json* plugin_id = member(input, "plugin_id");
  if (!plugin_id) plugin_id = member(input, "pluginId");
  const nlohmann::json* version = member(input, "version");
  // The key is written as "plugin_id" even when the input said "pluginId", because
  // validate_plugin_arguments rejects the latter spelling.
  return nlohmann::json{{"plugin_id", plugin_id ? *plugin_id : nlohmann::json(kPluginId)},
                        {"version", version ? *version : nlohmann::json()}};
}

void register_routes(ipc::RouteTable& routes) {
  routes.add(ipc::RouteFamily::plugins, dispatch);
  routes.add_failure_reply([](const Error& error) -> std::optional<ipc::JsonHttpResponse> {
    const PluginNotReady* refusal = find_plugin_not_ready(error);
    if (!refusal) return std::nullopt;
    ipc::JsonHttpResponse reply;
    reply.status = 409;
    reply.body = json::to_document(refusal->to_json());
    return reply;
  });
}

}  // namespace orvex::plugins
