// What is installed and which release channel is selected, as the About view's runtime rows
// compare them against the pinned contracts. Both belong to the optimizer manager and the plugin
// registry, areas above this one; the application implements this and registers it as a shared
// object for runtime_contracts.
#pragma once

#include <optional>
#include <string>

namespace orvex::session {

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

}  // namespace orvex::session
