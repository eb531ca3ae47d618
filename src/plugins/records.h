// The records in which the built-in optimizer plugin's state and its refusals leave the plugin
// service, and the two text helpers every producer of them uses. A PluginStatus is what the
// plugin commands, the loopback plugin routes and the action receipts carry; a PluginNotReady
// is the refusal that names the phase blocking a request and the action that would clear it.
// It travels inside an orvex::Error chain, where the loopback server finds it and answers 409
// with its object.
//
// Plain values and pure functions; safe to use from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/json_reader.h"

namespace orvex::plugins {

/// The id of the one built-in plugin, the local optimizer runtime.
inline constexpr std::string_view kPluginId = "optimizers";
inline constexpr std::string_view kPluginStatusSchema = "orvex.plugin-status.v1";

/// The running-service part of a PluginStatus.
struct PluginServiceStatus {
  std::string phase;                      ///< the optimizer manager's own phase
  std::optional<std::string> started_at;  ///< RFC 3339; only while the service is ready
  std::uint32_t active_runs = 0;

  bool operator==(const PluginServiceStatus&) const = default;
};

/// The status document of the plugin, "orvex.plugin-status.v1". Written with its keys in
/// declaration order; absent optional fields are left out.
struct PluginStatus {
  std::string schema_version{kPluginStatusSchema};
  std::string plugin_id{kPluginId};
  bool enabled = true;
  std::string phase;  ///< the plugin phase (see service.h, map_phase)
  std::optional<std::string> installed_version;
  std::optional<std::string> selected_version;
  std::string release_channel;  ///< "official" or "dev"
  std::string catalog_version;
  std::optional<std::string> digest;  ///< reference form, "sha256:..."
  PluginServiceStatus service;
  std::optional<std::string> capabilities_digest;  ///< reference form
  std::vector<std::string> algorithms;
  std::vector<std::string> templates;
  std::optional<std::string> last_action_receipt_id;
  std::optional<std::string> detail;  ///< already passed through redact_secrets

  bool operator==(const PluginStatus&) const = default;
};

void to_json(nlohmann::ordered_json& j, const PluginServiceStatus& service);
void to_json(nlohmann::ordered_json& j, const PluginStatus& status);

/// The reader of a stored status (inside a registry receipt): the required keys are
/// schemaVersion, pluginId, enabled, phase, releaseChannel, catalogVersion and service (in it,
/// phase); missing or null optional keys read as absent, missing lists as empty, a missing
/// activeRuns as 0; other keys are ignored.
const json::RecordSpec<PluginStatus>& plugin_status_spec();

/// The refusal of a request the plugin is not ready for.
struct PluginNotReady {
  std::string code = "plugin_not_ready";
  std::string plugin_id{kPluginId};
  std::string phase;                ///< the phase that blocks the request
  std::string suggested_operation;  ///< the plugin action that would clear it

  PluginNotReady(std::string phase, std::string suggested_operation)
      : phase(std::move(phase)), suggested_operation(std::move(suggested_operation)) {}

  /// {"code", "phase", "pluginId", "suggestedOperation"} (keys sorted).
  nlohmann::json to_json() const;
  /// The compact JSON text of to_json(), which is also the display text of its error.
  std::string text() const;

  bool operator==(const PluginNotReady&) const = default;
};

/// An error whose only link carries `refusal`, with its text as the message.
Error plugin_not_ready_error(PluginNotReady refusal);
/// The refusal carried anywhere in `error`'s chain, or nullptr.
const PluginNotReady* find_plugin_not_ready(const Error& error);

/// A digest in reference form: trimmed of white space, then "sha256:" put in front unless the
/// text already starts with it (exact case).
std::string digest_ref(std::string_view digest);

/// The fixed ten-character prefix of the hosted optimizer service's API keys.
inline constexpr std::string_view kOptimizerKeyPrefix = "orvex_opt_";

/// `text` with loopback addresses and credentials replaced by "[redacted]", for free text that
/// is shown or stored. Each of "http://127.0.0.1:", "http://localhost:", kOptimizerKeyPrefix,
/// "Bearer " and "ORVEX_OPTIMIZER_API_KEY" (in this order, each pass over the output of the
/// previous one) is replaced together with everything after it up to the next white space,
/// double quote or single quote. A span that ends in "=" right before a quoted value also
/// loses the value inside the quotes, so an assignment like NAME="secret" keeps nothing.
std::string redact_secrets(std::string_view text);

}  // namespace orvex::plugins
