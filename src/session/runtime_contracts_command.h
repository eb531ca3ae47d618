// The runtime_contracts page command: the About view's rows, one per runtime the application
// pins, made from the one contract table the rest of the application enforces. What is installed
// and which release channel is selected belong to the optimizer manager and the plugin registry,
// areas above this one; the application registers their answers as a RuntimeInstallState.
#pragma once

#include <optional>
#include <string>

#include "contract/registry.h"

namespace orvex::session {

/// What the About rows compare against the table, supplied by the application.
class RuntimeInstallState {
 public:
  virtual ~RuntimeInstallState() = default;
  /// True when the optimizer plugin's persisted release channel is exactly "dev"; false for a
  /// missing or unreadable registry file. Should not throw.
  virtual bool dev_channel() const = 0;
  /// The version text of the selected installed optimizer runtime; nothing when none is
  /// selected. A throw counts as nothing installed.
  virtual std::optional<std::string> installed_optimizer_version() const = 0;
};

/// Adds runtime_contracts (never rejects once the state is registered) and describes
/// RuntimeContractView through register_types, so the application calls only this.
void register_runtime_contracts(contract::CommandRegistry& registry);

}  // namespace orvex::session
