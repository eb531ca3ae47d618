/*
 * Adapts the runtime, cloud, registry, optimizer, hydration and terminal services to the
 * interfaces that start-up shares with page commands. The backend link acts on a shared account
 * client and runtime, while the install state turns failed reads into plain answers. The
 * live-evaluation hooks carry a family as text, so a name that classify returns is parsed again
 * when bind receives it.
 */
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
  // Cleared first, so that a failure to record the pairing still leaves no earlier snapshot
  // cached.
  account_->clear_cache();
  cloud::mark_paired(runtime_->storage.database, time::now());
}

bool InstallStateOnDisk::dev_channel() const {
  try {
    return registry_.release_channel() == "dev";
  } catch (...) {
    // A failed read counts as not being on the dev channel, so no exception reaches the caller.
    return false;
  }
}

std::optional<std::string> InstallStateOnDisk::installed_optimizer_version() const {
  try {
    std::optional<optimizers::manager::OptimizerSidecarVersion> selected = optimizer_manager_->version();
    if (selected) return selected->version;
  } catch (...) {
    // An unreadable selection shows as nothing installed.
  }
  return std::nullopt;
}

data::LiveEvalHooks live_eval_hooks() {
  data::LiveEvalHooks hooks;
  hooks.classify = [](const nlohmann::json& description,
                      const std::optional<std::string>& hint) -> std::optional<std::string> {
    std::optional<visuals::LiveEvalFamily> family = visuals::classify_live_eval_family(description, hint);
    // A description without a family is an ordinary answer here, whereas bind throws on a name it
    // cannot parse.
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
  // The callback shares ownership of the emitter, which therefore lives at least as long as the
  // callback.
  return std::make_shared<terminal::TerminalManager>(
      [page = std::move(page)](std::string_view event, std::string payload, std::function<void()> delivered) {
        // `delivered` is handed on, not called here: calling it at once would let a reader
        // continue before the page has taken its events in.
        page->emit_paced(event, std::move(payload), std::move(delivered));
      });
}

}  // namespace orvex::app
