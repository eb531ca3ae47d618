// The settings page's commands: backend settings, desktop permissions, workspace access and the
// multi-agent model settings. The application calls register_commands once while it builds the
// command table, and registers a BackendSettingsObserver (backend_settings_observer.h) for
// orvex_config_update.
#pragma once

namespace orvex::contract {
class CommandRegistry;
}

namespace orvex::config {

/// Adds orvex_config_get, orvex_config_update, desktop_permissions_get,
/// desktop_permissions_update, workspace_access_get, workspace_access_update,
/// model_multi_agent_list and model_multi_agent_update, and the types they reach.
void register_commands(contract::CommandRegistry& registry);

}  // namespace orvex::config
