/*
 * Describes the plugin status to the command registry and registers four commands around the
 * single plugin kPluginId. Handlers receive their shared objects and arguments in the order params
 * lists them. Three of them answer with plugin_status computed during the call; plugins_manage
 * hands its operation to a PluginService instead.
 */
#include "plugins/commands.h"

#include "approvals/broker.h"
#include "contract/registry.h"
#include "plugins/service.h"
#include "session/app_page.h"

namespace orvex::plugins {

using namespace contract;

namespace {

constexpr std::string_view kModule = "orvex::plugins";

// Throws on anything but an exact match, so callers run it before they read or change state.
void check_plugin_id(const std::string& plugin_id) {
  if (plugin_id != kPluginId) throw Error("unknown plugin_id `" + plugin_id + "`");
}

}  // namespace

void register_commands(CommandRegistry& registry) {
  registry.structure("PluginServiceStatus", kModule)
      .field("phase", "text")
      .optional_field("started_at", "text")
      .field("active_runs", "u32");
  // Types are referred to by text: the service field names the structure registered above, and the
  // commands below name this one as their result, so a rename has to reach those strings too.
  registry.structure("PluginStatus", kModule)
      .field("schema_version", "text")
      .field("plugin_id", "text")
      .field("enabled", "bool")
      .field("phase", "text")
      .optional_field("installed_version", "text")
      .optional_field("selected_version", "text")
      .field("release_channel", "text")
      .field("catalog_version", "text")
      .optional_field("digest", "text")
      .field("service", "PluginServiceStatus")
      .optional_field("capabilities_digest", "text")
      .field("algorithms", "[text]")
      .field("templates", "[text]")
      .optional_field("last_action_receipt_id", "text")
      .optional_field("detail", "text");

  registry.add({.name = "plugins_status", .mode = Mode::async, .result = "PluginStatus"},
               params(shared<PluginRegistry>("plugins"), shared<OptimizerManager>("optimizers"),
                      arg<std::optional<std::string>>("plugin_id")),
               [](PluginRegistry& plugins, OptimizerManager& manager, const std::optional<std::string>& plugin_id) {
                 // The id is optional here: leaving it out means the one plugin, while a different
                 // id is an error.
                 if (plugin_id) check_plugin_id(*plugin_id);
                 return plugin_status(plugins, manager);
               });

  registry.add({.name = "plugins_list", .mode = Mode::async, .result = "[PluginStatus]"},
               params(shared<PluginRegistry>("plugins"), shared<OptimizerManager>("optimizers")),
               [](PluginRegistry& plugins, OptimizerManager& manager) {
                 // The list has exactly one element whatever the plugin's phase, since the status
                 // is added unconditionally.
                 return std::vector<PluginStatus>{plugin_status(plugins, manager)};
               });

  registry.add({.name = "plugins_manage", .mode = Mode::async, .result = "json"},
               params(shared<PluginRegistry>("plugins"), shared<OptimizerManager>("optimizers"),
                      shared<approvals::ApprovalBroker>("approvals"), app(), arg<std::string>("operation"),
                      arg<std::string>("plugin_id"), arg<std::optional<std::string>>("version"),
                      arg<std::optional<std::string>>("session_id")),
               [](PluginRegistry& plugins, OptimizerManager& manager, approvals::ApprovalBroker& broker,
                  AppHandle& app, const std::string& operation, const std::string& plugin_id,
                  const std::optional<std::string>& version, const std::optional<std::string>& session_id) {
                 // The page and the service live for this one call. The page is declared first, so
                 // it is destroyed after the service that was given it.
                 session::AppPage page(&app);
                 PluginService service(plugins, manager, &broker, page);
                 // The version key is present even when the caller gave none; it then holds null.
                 // The operation and the id are passed on as given.
                 nlohmann::json arguments = {{"plugin_id", plugin_id}, {"version", json::or_null(version)}};
                 // The result is declared as plain json, so it is wrapped as opaque and has no
                 // registered structure to follow.
                 return OpaqueJson(service.manage(operation, arguments, session_id));
               });

  registry.add({.name = "plugins_set_release_channel", .mode = Mode::async, .result = "PluginStatus"},
               params(shared<PluginRegistry>("plugins"), shared<OptimizerManager>("optimizers"),
                      arg<std::string>("plugin_id"), arg<std::string>("channel")),
               [](PluginRegistry& plugins, OptimizerManager& manager, const std::string& plugin_id,
                  const std::string& channel) {
                 // The order matters: a wrong id throws before the channel is touched, and the
                 // status is read after the change so that the answer reflects it.
                 check_plugin_id(plugin_id);
                 plugins.set_release_channel(channel);
                 return plugin_status(plugins, manager);
               });
}

}  // namespace orvex::plugins
