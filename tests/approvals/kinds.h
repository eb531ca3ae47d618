// Small requests of each approval kind, shared by the approval tests.
#pragma once

#include <string>

#include "approvals/approval_kind.h"

namespace orvex::approvals::test_kinds {

inline ShellCommand shell(bool always) { return ShellCommand{"item/commandExecution/requestApproval", "ls", std::nullopt, always}; }
// The default cap sets neither limit, which host authorization refuses. compute({7, nullopt}) sets
// only the first limit and compute({nullopt, 5}) only the second.
inline PaidCompute compute(PaidComputeCap cap = {}) {
  PaidCompute k;
  k.operation = "optimizer.recipe.start";
  k.requesting_agent = "Forgeway operator";
  k.requested_cap = cap;
  return k;
}
// The action is passed on unchecked, so tests can also build ones the policy does not grant by
// itself, such as "Start".
inline SidecarLifecycle sidecar(std::string action = "start") { return SidecarLifecycle{"optimizers", std::move(action)}; }
inline PluginLifecycle plugin(bool always) {
  PluginLifecycle k;
  k.plugin_id = "optimizers";
  k.action = "install";
  k.publisher = "maker";
  k.service_effect = "restart";
  k.retention = "keep";
  k.always_supported = always;
  return k;
}
inline CredentialAccess credential() { return CredentialAccess{"openrouter", "run bounded optimizer recipe r"}; }

}  // namespace orvex::approvals::test_kinds
