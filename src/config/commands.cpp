/*
 * Fills the command table with the settings page's commands and the descriptions of the types they
 * use. Types are described first, and each command then names its result as text that refers to
 * one of them. The handlers hold no state and pass the work to the functions of their own area.
 * Saving backend settings does more: it notifies the shared observer after the file is written.
 */
#include "config/commands.h"

#include "config/backend_settings.h"
#include "config/backend_settings_observer.h"
#include "config/multi_agent.h"
#include "config/permissions.h"
#include "contract/registry.h"

namespace orvex::config {

using namespace contract;

namespace {

constexpr std::string_view kModule = "orvex::config";

// The field names follow the C++ members, not the camelCase JSON keys. A trailing "?" marks a
// value that may be absent and brackets mark a list. These are plain strings that the compiler
// does not compare with the structs, so a member added or renamed there must be changed here too.
void describe_types(CommandRegistry& registry) {
  registry.structure("BackendSettings", kModule)
      .field("config_path", "text")
      .field("env_file", "text")
      .field("profile", "text")
      .field("backend_url", "text")
      .field("api_key_env", "text")
      .field("api_key_configured", "bool")
      .field("api_key_fingerprint", "text?")
      .field("api_key_source", "text?")
      .field("worker_key_configured", "bool")
      .field("openrouter_api_key_configured", "bool")
      .field("openrouter_api_key_fingerprint", "text?")
      .field("openrouter_api_key_source", "text?");
  registry.structure("BackendSettingsUpdate", kModule)
      .field("profile", "text")
      .field("backend_url", "text")
      .field("env_file", "text")
      .field("api_key_env", "text")
      .optional_field("api_key", "text?")
      .field_docs(" Write-only. It may arrive from the renderer for manual API-key setup,\n"
                  " but is never returned by any settings command.");
  registry.structure("DesktopPermissionSettings", kModule)
      .field("config_path", "text")
      .field("approval_policy", "text")
      .field("sandbox_mode", "text");
  registry.structure("DesktopPermissionUpdate", kModule).field("approval_policy", "text").field("sandbox_mode", "text");
  registry.structure("WorkspaceAccessSettings", kModule).field("allowed_roots", "[text]");
  registry.structure("WorkspaceAccessUpdate", kModule).field("allowed_roots", "[text]");
  registry.enumeration("MultiAgentVersion", kModule).word("none").word("v1").word("v2");
  registry.structure("ModelMultiAgentSetting", kModule)
      .field("model_id", "text")
      .field("display_name", "text")
      .field("preset", "MultiAgentVersion")
      .field("effective", "MultiAgentVersion")
      .field("overridden", "bool");
  registry.structure("ModelMultiAgentUpdate", kModule)
      .field("model_id", "text")
      .field("version", "MultiAgentVersion?");
}

}  // namespace

// The result strings must match the names given in describe_types letter for letter, as nothing at
// compile time links the two.
void register_commands(CommandRegistry& registry) {
  describe_types(registry);

  registry.add({.name = "orvex_config_get", .mode = Mode::sync, .result = "BackendSettings"}, params(),
               [] { return get(); });
  // The one command here registered as async, and the one that takes a shared object besides its
  // request.
  registry.add({.name = "orvex_config_update", .mode = Mode::async, .result = "BackendSettings"},
               params(shared<BackendSettingsObserver>("state"),
                      arg<BackendSettingsUpdate>("request", backend_settings_update_spec())),
               [](BackendSettingsObserver& observer, BackendSettingsUpdate request) {
                 // Noted before the request is moved into update(), so that the later test does
                 // not rest on a moved-from object.
                 const bool key_entered = request.api_key.has_value();
                 BackendSettings settings = update(std::move(request));
                 // Must follow update(), since the observer resolves the backend again and has to
                 // find the new settings on disk. A throw leaves the handler at once, so
                 // api_key_entered is then not called even if a key was stored.
                 observer.reload_backend();
                 if (key_entered) {
                   try {
                     observer.api_key_entered();
                   } catch (...) {
                     // The settings are saved; a stale account cache only delays a refresh.
                   }
                 }
                 // This is the snapshot update() took before the observer ran, not a new read.
                 return settings;
               });

  registry.add({.name = "desktop_permissions_get", .mode = Mode::sync, .result = "DesktopPermissionSettings"},
               params(), [] { return desktop_permission_settings(); });
  // Each update command declares the same result type as its get or list command, so a caller can
  // handle both answers alike.
  registry.add({.name = "desktop_permissions_update", .mode = Mode::sync, .result = "DesktopPermissionSettings"},
               params(arg<DesktopPermissionUpdate>("request", desktop_permission_update_spec())),
               [](const DesktopPermissionUpdate& request) { return update_desktop_permissions(request); });

  registry.add({.name = "workspace_access_get", .mode = Mode::sync, .result = "WorkspaceAccessSettings"}, params(),
               [] { return workspace_access_settings(); });
  registry.add({.name = "workspace_access_update", .mode = Mode::sync, .result = "WorkspaceAccessSettings"},
               params(arg<WorkspaceAccessUpdate>("request", workspace_access_update_spec())),
               [](const WorkspaceAccessUpdate& request) { return update_workspace_access(request); });

  registry.add({.name = "model_multi_agent_list", .mode = Mode::sync, .result = "[ModelMultiAgentSetting]"},
               params(), [] { return model_multi_agent_settings(); });
  // The request names one model by model_id, yet the answer has the type of the whole list.
  registry.add({.name = "model_multi_agent_update", .mode = Mode::sync, .result = "[ModelMultiAgentSetting]"},
               params(arg<ModelMultiAgentUpdate>("request", model_multi_agent_update_spec())),
               [](const ModelMultiAgentUpdate& request) { return update_model_multi_agent(request); });
}

}  // namespace orvex::config
