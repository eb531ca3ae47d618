#include "app/services.h"

#include "cloud/account_settings.h"
#include "config/backend.h"
#include "config/permissions.h"
#include "core/error.h"
#include "core/files.h"
#include "core/json.h"
#include "core/time.h"
#include "visuals/live_eval_policy.h"

namespace orvex::app {

void BackendSettingsLink::reload_backend() {
  // A snapshot of the old connection must not outlive the change, whatever comes of it.
  account_->clear_cache();
  runtime_->reload_vantel_config();
}

void BackendSettingsLink::api_key_entered() {
  account_->clear_cache();
  cloud::mark_paired(runtime_->storage.database, time::now());
}

void SessionCloser::close(const std::string& session_id) {
  auto moved = sessions_.transition_session(session_id, session::SessionStatus::Closed, storage::EventSource::Codex,
                                            nlohmann::json{{"source", "codex_manager"}});
  if (moved && moved->event) sessions_.publish_event(*moved->event);
}

bool registry_selects_dev_channel(const std::filesystem::path& registry_file) {
  try {
    std::optional<std::string> text = read_file_if_exists(registry_file);
    if (!text) return false;
    nlohmann::ordered_json state = json::parse_document(*text);
    if (!state.is_object()) return false;
    auto plugin = state.find("pluginId");
    auto enabled = state.find("enabled");
    if (plugin == state.end() || !plugin->is_string() || enabled == state.end() || !enabled->is_boolean()) {
      return false;
    }
    auto channel = state.find("releaseChannel");
    return channel != state.end() && channel->is_string() && channel->get<std::string>() == "dev";
  } catch (...) {
    return false;
  }
}

bool InstallStateOnDisk::dev_channel() const {
  return registry_selects_dev_channel(data_root_ / "plugins" / "optimizers.json");
}

std::optional<std::string> InstallStateOnDisk::installed_optimizer_version() const { return std::nullopt; }

data::LiveEvalHooks live_eval_hooks() {
  data::LiveEvalHooks hooks;
  hooks.classify = [](const nlohmann::json& description,
                      const std::optional<std::string>& hint) -> std::optional<std::string> {
    std::optional<visuals::LiveEvalFamily> family = visuals::classify_live_eval_family(description, hint);
    if (!family) return std::nullopt;
    return std::string(visuals::live_eval_family_text(*family));
  };
  hooks.bind = [](const std::string& family, const nlohmann::json& description,
                  const std::optional<nlohmann::json>& policy_refs) {
    std::optional<visuals::LiveEvalFamily> parsed = visuals::parse_live_eval_family(family);
    if (!parsed) throw Error("unknown live-evaluation family " + family);
    return visuals::live_eval_bind_metadata(*parsed, description, policy_refs);
  };
  return hooks;
}

std::shared_ptr<data::ContainerHydrator> make_container_hydrator() {
  data::HydratorSettings settings;
  settings.live_eval = live_eval_hooks();
  settings.declaration = [](std::string_view base_url) { return config::container_capability_declaration(base_url); };
  return std::make_shared<data::ContainerHydrator>(std::move(settings));
}

std::shared_ptr<terminal::TerminalManager> make_terminal_manager(std::shared_ptr<session::PageEmitter> page) {
  return std::make_shared<terminal::TerminalManager>(
      [page = std::move(page)](std::string_view event, std::string payload, std::function<void()> delivered) {
        page->emit_paced(event, std::move(payload), std::move(delivered));
      });
}

}  // namespace orvex::app
