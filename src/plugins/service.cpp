/*
 * Answers status queries about the optimizer plugin and carries out its actions. manage checks the
 * arguments and either reads through plugin_status or passes to mutate, which takes the registry's
 * action lock, obtains an approval through authorize, runs perform and records a receipt. The lock
 * is held across all of these steps, the wait for the user included. Errors of an action are held
 * back until its receipt is stored and are then rethrown to the caller.
 */
#include "plugins/service.h"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <limits>

#include "approvals/broker.h"
#include "config/permissions.h"
#include "core/error.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/report.h"
#include "core/text.h"
#include "core/time.h"
#include "plugins/policy.h"
#include "session/page_emitter.h"

namespace orvex::plugins {

namespace {

using approvals::ApprovalDecision;

// is_action reads this list, so a name added here is at once accepted by the routes, manage and
// mutate. It needs a branch in perform too: perform ignores names it does not know, and mutate
// would record the action as "ok" with no effect.
constexpr std::string_view kActions[] = {"enable", "disable", "install", "update", "start", "stop", "remove"};

// The same text goes into the approval request and into the receipt, so what the user agreed to is
// what is recorded. The last return covers install, update and start.
std::string retention_text(std::string_view action) {
  if (action == "enable" || action == "disable") {
    return "Does not start, stop, install, or delete the optimizer service or retained data.";
  }
  if (action == "stop") {
    return "Stops the local service and workers. Installed distribution, run mirror, artifacts, and visual templates "
           "are retained.";
  }
  if (action == "remove") {
    return "Removes the installed runtime only. Mirrored runs, results, artifacts, and retained templates stay.";
  }
  return "Retains the installed distribution, mirrored runs, imported artifacts, and replay templates.";
}

// The text elements of `document[key]` in order; empty when it is missing or not a list.
std::vector<std::string> text_list(const nlohmann::json& document, const char* key) {
  std::vector<std::string> out;
  if (!document.is_object()) return out;
  auto found = document.find(key);
  if (found == document.end() || !found->is_array()) return out;
  for (const nlohmann::json& item : *found) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

// The session text of a reference: trimmed, nothing when absent or blank.
std::optional<std::string> session_of(const std::optional<std::string>& session_ref) {
  if (!session_ref || is_blank(*session_ref)) return std::nullopt;
  return std::string(trim(*session_ref));
}

// Read afresh for each approval, so a changed setting applies from the next action on. Settings
// that cannot be read, or an empty policy, fall back to the default instead of failing the action.
std::string approval_policy() {
  try {
    std::string policy = config::desktop_permission_settings().approval_policy;
    return policy.empty() ? std::string(config::kDefaultApprovalPolicy) : policy;
  } catch (...) {
    return config::kDefaultApprovalPolicy;
  }
}

// nlohmann::ordered_json keeps insertion order while nlohmann::json orders its keys, so the
// conversion is what sorts the answer.
nlohmann::json sorted(const nlohmann::ordered_json& value) { return json::to_value(value); }

}  // namespace

// Phase, version and digest come from the one snapshot that refresh returns, so they agree with
// each other. The selected version comes from the catalog entry of the stored channel and can
// differ from the installed one. apply_to_status comes last and fills in the registry's own
// fields.
PluginStatus plugin_status(const PluginRegistry& registry, OptimizerManager& manager) {
  OptimizerSidecarStatus sidecar = manager.refresh();
  nlohmann::json capabilities = manager.advertised_capabilities();
  std::size_t runs = manager.active_gepa_run_ids().size();
  const bool enabled = registry.is_enabled();
  std::string channel = registry.release_channel();
  CatalogEntry entry = registry.selected_catalog_entry(std::nullopt);

  PluginStatus status;
  status.enabled = enabled;
  status.phase = service::map_phase(enabled, sidecar.phase, sidecar.version.has_value());
  status.installed_version = sidecar.version;
  status.selected_version = entry.version;
  status.release_channel = std::move(channel);
  status.catalog_version = entry.version;
  if (sidecar.digest) status.digest = digest_ref(*sidecar.digest);
  status.service.phase = sidecar.phase;
  if (sidecar.phase == "ready") status.service.started_at = time::now_rfc3339();
  // Clamped before narrowing: 4294967296 runs would otherwise wrap to 0, and the guard in mutate
  // would take the plugin for idle. Here they count as 4294967295.
  status.service.active_runs =
      static_cast<std::uint32_t>(std::min<std::size_t>(runs, std::numeric_limits<std::uint32_t>::max()));
  if (capabilities.is_object()) {
    auto digest = capabilities.find("digest");
    if (digest != capabilities.end() && digest->is_string()) status.capabilities_digest = digest_ref(digest->get<std::string>());
  }
  status.algorithms = text_list(capabilities, "algorithms");
  status.templates = text_list(capabilities, "compatibleTemplateIds");
  if (sidecar.detail) status.detail = redact_secrets(*sidecar.detail);
  return registry.apply_to_status(std::move(status));
}

PluginService::PluginService(const PluginRegistry& registry, OptimizerManager& manager,
                             approvals::ApprovalBroker* broker, session::PageEmitter& page, Options options)
    : registry_(registry), manager_(manager), broker_(broker), page_(page), options_(options) {}

PluginStatus PluginService::status() const { return plugin_status(registry_, manager_); }

nlohmann::json PluginService::manage(std::string_view operation, const nlohmann::json& arguments,
                                     const std::optional<std::string>& session_ref) const {
  // Must come first: the find calls below rely on arguments being an object.
  service::validate_plugin_arguments(arguments);
  auto plugin_id = arguments.find("plugin_id");
  if (plugin_id != arguments.end() && plugin_id->is_string() && plugin_id->get<std::string>() != kPluginId) {
    throw Error("unknown plugin_id `" + plugin_id->get<std::string>() + "`");
  }
  std::optional<std::string> version;
  auto given = arguments.find("version");
  // A JSON null, which default_arguments supplies when the request names no version, leaves
  // version empty. The selected channel then decides the catalog entry.
  if (given != arguments.end() && given->is_string()) version = given->get<std::string>();

  if (operation == "list") {
    // json::array spells out the list, because a brace list with a single element could be taken
    // for the element itself.
    return nlohmann::json{{"plugins", nlohmann::json::array({sorted(nlohmann::ordered_json(status()))})}};
  }
  if (operation == "status") return sorted(nlohmann::ordered_json(status()));
  if (operation == "capabilities") {
    PluginStatus current = status();
    // This tests the runtime's own phase, not the plugin's mapped one. With the plugin disabled
    // and the runtime "stopped", current.phase is "disabled", yet the capability document is still
    // answered. An installed version is enough in any other phase.
    const std::string& phase = current.service.phase;
    if (phase == "ready" || phase == "stopped" || phase == "starting" || phase == "installed" ||
        current.installed_version) {
      return manager_.advertised_capabilities();
    }
    throw plugin_not_ready_error(PluginNotReady(current.phase, "install"));
  }
  if (service::is_action(operation)) return mutate(operation, version, session_ref);
  throw Error("unknown plugin operation `" + std::string(operation) + "`");
}

// The policy is consulted first, and a session is demanded only when the user has to be asked. An
// action the policy decides can therefore run without a conversation. The request is moved into
// the broker on the asking path, so it must not be used after that.
PluginService::Authorization PluginService::authorize(approvals::ApprovalKind request,
                                                      const std::optional<std::string>& session_ref,
                                                      std::uint32_t active_runs) const {
  if (!broker_) throw Error("plugin approval broker is unavailable");
  const std::string policy = approval_policy();
  std::optional<ApprovalDecision> automatic = policy::auto_decision(policy, request, active_runs);
  std::optional<std::string> session = session_of(session_ref);
  if (automatic) {
    return {broker_->record_auto(page_, session.value_or("policy-auto"), policy, request, *automatic), false};
  }
  if (!session) throw Error("plugin mutations require a session to request approval");

  // The two ends of one channel: the resolver goes to the broker, and this thread waits on answer.
  auto [resolver, answer] = approvals::HostDecisionResolver::pair();
  approvals::ApprovalOrigin origin{*session, "desktop-" + std::to_string(::getpid())};
  // The broker holds the only reference to the resolver, so an approval dropped unanswered
  // closes the channel.
  const std::string id = broker_->request(page_, std::move(request), std::move(origin), std::move(resolver));
  Recv<approvals::HostAnswer> received = answer.recv_for(options_.approval_wait);
  // The deadline can coincide with the user's click. If expire_approval closes nothing, the
  // approval was already settled, so the second recv picks up that result. An acceptance arriving
  // just as the default 300 seconds run out thus still counts.
  if (received.status() == RecvStatus::timed_out) {
    // Only this approval gives up; others of the same conversation keep waiting.
    if (broker_->expire_approval(page_, id, "approval_timed_out") > 0) throw Error("plugin approval timed out");
    // A decision or another expiry got there first and is in the channel.
    received = answer.recv();
  }
  // Empty means that the channel closed without an answer.
  if (!received) throw Error("plugin approval waiter closed");
  // The answer is either a decision or the text of an expiry reason. Any decision type other than
  // reject counts as approval.
  if (const auto* decision = std::get_if<ApprovalDecision>(&*received)) {
    return {id, decision->type == ApprovalDecision::Type::reject};
  }
  throw Error("plugin approval expired: " + std::get<std::string>(*received));
}

nlohmann::json PluginService::mutate(std::string_view action, const std::optional<std::string>& version,
                                     const std::optional<std::string>& session_ref) const {
  if (!service::is_action(action)) throw Error("unknown plugin operation `" + std::string(action) + "`");
  // Looked up before the lock is taken, so a version outside the catalog fails at once instead of
  // waiting behind another action.
  CatalogEntry entry = registry_.selected_catalog_entry(version);
  // From the safety check to the receipt, no other action on this plugin runs in between.
  std::unique_lock<std::mutex> serialized = registry_.lock_actions();
  // Taken after the lock and before the approval: the receipt's time span includes the user's wait
  // but not the wait for an earlier action.
  const std::string started_at = time::now_rfc3339();

  PluginStatus before = status();
  const std::uint32_t runs = before.service.active_runs;
  std::string retention = retention_text(action);
  // Refused before anyone is asked, and without a receipt. The other actions may go on while runs
  // are active; for them the count is passed to the approval request and the policy.
  if ((action == "remove" || action == "stop") && runs >= 1) {
    throw Error("refusing to " + std::string(action) + " Optimizers while " + std::to_string(runs) +
                " run(s) are active");
  }

  Authorization approval =
      authorize(policy::plugin_kind(action, entry, runs, before.digest, retention), session_ref, runs);
  // Nothing has been performed at this point, so the answer carries the approval's id and no entry
  // is added to the registry file.
  if (approval.rejected) {
    return nlohmann::json{{"action", action},
                          {"approvalReceiptId", approval.approval_receipt_id},
                          {"pluginId", kPluginId},
                          {"result", "approval_rejected"},
                          {"schemaVersion", kReceiptSchema}};
  }

  // The exception is kept rather than let through, so that a failed action still reaches the
  // status query and the receipt below.
  std::exception_ptr failure;
  try {
    perform(action, entry);
  } catch (...) {
    failure = std::current_exception();
  }
  const std::string finished_at = time::now_rfc3339();
  PluginStatus after = status();

  PluginActionReceipt receipt;
  receipt.receipt_id = "plugin_action_" + uuid_v4_simple();
  receipt.action = std::string(action);
  // After a successful remove there is no installed version, so the receipt names the catalog
  // entry's, for example "0.2.14".
  receipt.version = after.installed_version ? after.installed_version : entry.version;
  receipt.digest = after.digest;
  receipt.approval_receipt_id = approval.approval_receipt_id;
  receipt.started_at = started_at;
  receipt.finished_at = finished_at;
  receipt.result = failure ? "error" : "ok";
  receipt.retained_data = std::move(retention);
  receipt.status = std::move(after);
  // Redacted because the receipt is written to the registry file and stays there.
  if (failure) receipt.error = redact_secrets(to_error(failure).message());

  std::optional<PluginActionReceipt> recorded;
  try {
    recorded = registry_.record_receipt(std::move(receipt));
  } catch (...) {
    // The recording's failure is the one answered; the action's own is not lost unseen.
    if (failure) report("plugin " + std::string(action) + " failed: " + to_error(failure).chain());
    throw;
  }
  // Rethrown only now that the receipt is stored. The caller gets the original exception, and the
  // receipt itself is answered only on success.
  if (failure) std::rethrow_exception(failure);
  return sorted(nlohmann::ordered_json(*recorded));
}

// Takes no lock and asks no approval of its own; mutate has done both before calling it. enable
// and disable touch only the registry file, while the others act through the manager. install and
// update share one path.
void PluginService::perform(std::string_view action, const CatalogEntry& entry) const {
  if (action == "enable") {
    registry_.set_enabled(true);
  } else if (action == "disable") {
    registry_.set_enabled(false);  // a running service is left alone
  } else if (action == "install" || action == "update") {
    install(entry.version);
  } else if (action == "start") {
    manager_.start();
  } else if (action == "stop") {
    manager_.stop();
  } else if (action == "remove") {
    // The same refusal as the manager's own uninstall, before anything is stopped or removed.
    if (std::optional<std::string> run = manager_.active_run_for_version(entry.version)) {
      throw Error("cannot uninstall optimizer sidecar `" + entry.version + "` while it owns active run " + *run);
    }
    manager_.uninstall(entry.version);
  }
}

// Publishes each step as the manager's status phase. Every way out leaves a final phase,
// "installed" or "error"; without the one set in the catch block, a failed download would go on
// showing "downloading".
void PluginService::install(const std::string& version) const {
  manager_.set_status_phase("downloading", "Downloading optimizer distribution\u2026");
  try {
    manager_.install(version);
  } catch (...) {
    manager_.set_status_phase("error", redact_secrets(to_error(std::current_exception()).message()));
    throw;
  }
  manager_.set_status_phase("verifying", "Verifying digest, signature, and offline runtime\u2026");
  // A manager install that returns normally is not yet success: without an offline runtime the
  // phase becomes "error", and the throw makes mutate record an "error" receipt.
  if (manager_.has_offline_runtime(version)) {
    manager_.set_status_phase("installed", "Optimizer distribution installed");
    return;
  }
  manager_.set_status_phase("error", "Installed distribution is missing an offline runtime");
  throw Error("installed optimizer distribution cannot start offline");
}

namespace service {

// Looks at key names only; manage picks out the values it can use. The check is strict about
// spelling, so "pluginId" is rejected here.
void validate_plugin_arguments(const nlohmann::json& arguments) {
  if (!arguments.is_object()) throw Error("plugin arguments must be an object");
  for (const auto& [key, value] : arguments.items()) {
    if (key != "version" && key != "plugin_id" && key != "sessionRef" && key != "session_id") {
      throw Error("plugin arguments reject `" + key + "`");
    }
  }
}

// Examples: disabled with "stopped" gives "disabled", disabled with "ready" gives "ready", enabled
// with "unknown" and nothing installed gives "not_installed", and enabled with "downloading"
// passes through unchanged.
std::string map_phase(bool enabled, std::string_view runtime_phase, bool installed) {
  if (!enabled) return runtime_phase == "ready" ? "ready" : "disabled";
  if (runtime_phase == "unknown") return installed ? "installed" : "not_installed";
  if (runtime_phase.empty() && !installed) return "not_installed";
  return std::string(runtime_phase);
}

// The comparison is exact and case-sensitive: "stop" is an action, "Stop" is not.
bool is_action(std::string_view operation) {
  return std::find(std::begin(kActions), std::end(kActions), operation) != std::end(kActions);
}

}  // namespace service

}  // namespace orvex::plugins
