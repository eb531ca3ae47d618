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

bool InstallStateOnDisk::dev_channel() const {
  try {
    return registry_.release_channel() == "dev";
  } catch (...) {
    return false;
  }
}

std::optional<std::string> InstallStateOnDisk::installed_optimizer_version() const { return std::nullopt; }

plugins::OptimizerSidecarStatus AbsentOptimizerManager::refresh() {
  plugins::OptimizerSidecarStatus found;
  found.phase = "not_installed";
  found.updated_at = static_cast<std::uint64_t>(time::now_millis());
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    changed = !status_ || status_->phase != found.phase || status_->detail != found.detail;
    status_ = found;
  }
  if (changed) publish(found);
  return found;
}

nlohmann::json AbsentOptimizerManager::advertised_capabilities() {
  // What the manager answers when no capability handshake has been stored.
  return nlohmann::json{{"algorithms", nlohmann::json::array()},
                        {"cancellation", false},
                        {"controls", nlohmann::json::array()},
                        {"replay", false}};
}

void AbsentOptimizerManager::set_status_phase(const std::string& phase, const std::optional<std::string>& detail) {
  plugins::OptimizerSidecarStatus next;
  {
    std::lock_guard lock(mutex_);
    next = status_.value_or(plugins::OptimizerSidecarStatus{});
    next.phase = phase;
    if (detail) next.detail = detail;
    next.updated_at = static_cast<std::uint64_t>(time::now_millis());
    status_ = next;
  }
  publish(next);
}

void AbsentOptimizerManager::install(const std::optional<std::string>&) {
  throw Error("the optimizer runtime manager is not part of this build");
}

void AbsentOptimizerManager::start() { throw Error("Optimizer sidecar is not installed"); }

void AbsentOptimizerManager::uninstall(const std::string& version) {
  throw Error("optimizer sidecar `" + version + "` is not installed");
}

void AbsentOptimizerManager::publish(const plugins::OptimizerSidecarStatus& status) {
  try {
    page_->emit("optimizer:status", json::dump_compact(nlohmann::ordered_json(status)));
  } catch (...) {
    // A page that cannot be reached misses one status; the next one carries the same facts.
  }
}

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
