// The plugin routes of the tool loopback server: everything under /v1/plugins, through which the
// plugins tool server lists, inspects and manages the built-in optimizer plugin. Each route is
// one plugin operation handed to PluginService::manage with the request's arguments and the
// requesting conversation; a PluginNotReady refusal is answered 409 with its object.
//
//   GET  /v1/plugins, /v1/plugins/              list
//   GET  /v1/plugins/optimizers                 status
//   GET  /v1/plugins/optimizers/capabilities    capabilities
//   POST /v1/plugins/manage                     {"operation", "arguments"?}
//   POST /v1/plugins/optimizers/{action}        enable, disable, install, update, start, stop, remove
//
// The requesting conversation is the input's "sessionRef", else its "session_id", else the
// desktop process's ORVEX_SESSION_ID; an action checks that it names a session of this
// application before it asks anything for it.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace orvex::ipc {
class RouteTable;
}

namespace orvex::plugins {

/// Adds the plugin family and its 409 reply for PluginNotReady.
void register_routes(ipc::RouteTable& routes);

/// The conversation a plugin request acts for: the input's "sessionRef" when present, else its
/// "session_id", when the value found is text; otherwise ORVEX_SESSION_ID of this process when
/// it is set and valid UTF-8; otherwise none.
std::optional<std::string> requesting_session(const nlohmann::json& input);

/// The arguments of a plugin route: {"plugin_id": the input's "plugin_id", else its "pluginId",
/// else "optimizers"; "version": the input's "version", else null}, values copied whatever
/// their type.
nlohmann::json default_arguments(const nlohmann::json& input);

}  // namespace orvex::plugins
