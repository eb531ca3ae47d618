// What the plugins area adds to the command table: plugins_status, plugins_list, plugins_manage
// and plugins_set_release_channel, and the description of PluginStatus. The rows take the
// runtime's plugin registry and the optimizer manager as shared objects, plugins_manage also
// the approval broker and the application handle; each builds a plugin service for its call.
#pragma once

namespace orvex::contract {
class CommandRegistry;
}

namespace orvex::plugins {

void register_commands(contract::CommandRegistry& registry);

}  // namespace orvex::plugins
