// The settings page's commands: backend settings, desktop permissions, workspace access and the
// multi-agent model settings. The application calls register_commands once while it builds the
// command table, and registers a BackendSettingsObserver for orvex_config_update.
#pragma once

#include "contract/registry.h"

namespace orvex::config {

/// What must follow a saved backend change, supplied by the service that holds the hosted
/// research-agent runtime and the cloud account (a peer above this area).
class BackendSettingsObserver {
 public:
  virtual ~BackendSettingsObserver() = default;
  /// Re-resolves the backend and reconfigures everything built from it. A throw rejects the
  /// update (the settings stay saved).
  virtual void reload_backend() = 0;
  /// The user entered an API key: drop cached account state and record the first pairing.
  /// Failures are the observer's to swallow; a throw is ignored.
  virtual void api_key_entered() = 0;
};

/// Adds orvex_config_get, orvex_config_update, desktop_permissions_get,
/// desktop_permissions_update, workspace_access_get, workspace_access_update,
/// model_multi_agent_list and model_multi_agent_update, and the types they reach.
void register_commands(contract::CommandRegistry& registry);

}  // namespace orvex::config
