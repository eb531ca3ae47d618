// The plugin service: the one way in to the built-in optimizer plugin, and the entry point of
// this area. The page command plugins_manage and the loopback routes under /v1/plugins both
// call PluginService::manage with an operation, an arguments object and the requesting
// session. Reading operations answer the status or the runtime's capabilities; the seven
// actions (enable, disable, install, update, start, stop, remove) run through mutate: a safety
// check, an approval (by the configured policy, or by the user through the approval broker), the
// action against the registry or the optimizer manager, and a receipt recorded in the registry.
// authorize is also what a paid start of a prepared recipe run asks its approval through.
//
// The area, for a reader starting here:
//   records.h            PluginStatus, PluginNotReady, digest_ref, redact_secrets
//   registry.h           the registry file plugins/optimizers.json, receipts and the catalog
//   policy.h             approval requests of actions and paid starts, the automatic policy
//   optimizer_manager.h  the optimizer manager as this area drives it
//   commands.h, routes.h the four page commands and the /v1/plugins loopback routes
//
// A service refers to (and does not own) its registry, manager, broker and page; callers build
// one where they need it. Actions on one registry file are serialized from their safety check
// to their receipt; a second action waits for the first, its approval included. Calls block
// their thread (an approval wait up to Options::approval_wait); run them on task threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "approvals/approval_kind.h"
#include "plugins/optimizer_manager.h"
#include "plugins/records.h"
#include "plugins/registry.h"

namespace orvex::session {
class PageEmitter;
}

namespace orvex::approvals {
class ApprovalBroker;
}

namespace orvex::plugins {

/// How long an action waits for the user's approval before it gives up.
inline constexpr std::chrono::seconds kApprovalWait{300};

/// The plugin's status, joining the optimizer manager's view (refreshed), its capability
/// document and active runs, the registry's state and the selected catalog entry. Never throws
/// on its own; a throw of the manager passes through.
PluginStatus plugin_status(const PluginRegistry& registry, OptimizerManager& manager);

class PluginService {
 public:
  struct Options {
    /// The longest wait for the user's answer to an approval.
    std::chrono::milliseconds approval_wait = kApprovalWait;
  };

  /// What authorize answers: the approval's id and whether the user rejected it.
  struct Authorization {
    std::string approval_receipt_id;
    bool rejected = false;
  };

  /// A service over these objects, which must outlive it. Without a broker only the reading
  /// operations work; an action then fails with "plugin approval broker is unavailable".
  PluginService(const PluginRegistry& registry, OptimizerManager& manager, approvals::ApprovalBroker* broker,
                session::PageEmitter& page, Options options);
  PluginService(const PluginRegistry& registry, OptimizerManager& manager, approvals::ApprovalBroker* broker,
                session::PageEmitter& page)
      : PluginService(registry, manager, broker, page, Options{}) {}

  /// plugin_status over this service's registry and manager.
  PluginStatus status() const;

  /// Runs `operation` ("list", "status", "capabilities" or an action) with `arguments` (an
  /// object of "plugin_id", "version", "sessionRef" and "session_id" at most) for the session
  /// `session_ref`. Answers a JSON value with sorted keys: {"plugins": [status]}, the status,
  /// the capability document, an action's receipt or its rejection answer. Throws "plugin
  /// arguments must be an object", "plugin arguments reject `{key}`", "unknown plugin_id
  /// `{id}`", "unknown plugin operation `{operation}`", a PluginNotReady error for
  /// "capabilities" before anything is installed, or the action's error.
  nlohmann::json manage(std::string_view operation, const nlohmann::json& arguments,
                        const std::optional<std::string>& session_ref) const;

  /// Obtains the approval of `request`: by the configured approval policy without asking
  /// (journaled under the trimmed session, or "policy-auto"), else from the user in the session,
  /// waiting at most Options::approval_wait. Throws "unsupported approval policy `{policy}`",
  /// "plugin mutations require a session to request approval", "plugin approval expired:
  /// {reason}", "plugin approval waiter closed", "plugin approval timed out" (only this
  /// approval is then expired) or the broker's error.
  Authorization authorize(approvals::ApprovalKind request, const std::optional<std::string>& session_ref,
                          std::uint32_t active_runs) const;

  /// Performs one action (the version selects a catalog entry; none means the selected
  /// channel's) and answers its recorded receipt, or the rejection answer when the user
  /// rejected it. A performed action always records a receipt, "ok" or "error"; a refused,
  /// unapproved or rejected one records none. Throws the refusal, the approval's error, the
  /// action's error (after recording it) or the recording's error.
  nlohmann::json mutate(std::string_view action, const std::optional<std::string>& version,
                        const std::optional<std::string>& session_ref) const;

 private:
  void perform(std::string_view action, const CatalogEntry& entry) const;
  void install(const std::string& version) const;

  const PluginRegistry& registry_;
  OptimizerManager& manager_;
  approvals::ApprovalBroker* broker_;
  session::PageEmitter& page_;
  Options options_;
};

namespace service {

/// Checks the arguments object of a plugin operation: it must be an object, and its keys (in
/// ascending order) may only be "version", "plugin_id", "sessionRef" and "session_id". Throws
/// "plugin arguments must be an object" or "plugin arguments reject `{key}`" for the first key
/// that is not allowed.
void validate_plugin_arguments(const nlohmann::json& arguments);

/// The plugin phase: the runtime's phase, except that a disabled plugin shows "disabled"
/// (or "ready" while its service still runs), and an enabled one whose runtime phase is
/// "unknown" or empty shows "installed" or "not_installed".
std::string map_phase(bool enabled, std::string_view runtime_phase, bool installed);

/// Whether `operation` is one of the seven plugin actions.
bool is_action(std::string_view operation);

}  // namespace service

}  // namespace orvex::plugins
