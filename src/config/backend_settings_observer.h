// What must follow a saved backend change. The settings command orvex_config_update takes it as
// a shared object; the service that holds the hosted research-agent runtime and the cloud
// account (a peer above this area) implements it, and the application registers it.
#pragma once

namespace orvex::config {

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

}  // namespace orvex::config
