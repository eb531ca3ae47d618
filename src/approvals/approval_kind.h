// What an approval asks for and what the user answers. An ApprovalKind is one request for
// consent (a shell command or file change of the coding agent, paid compute, a managed service
// action, a plugin change, the use of a stored credential); an ApprovalDecision is the answer.
// This file holds the rules that say which answer each kind accepts, the text forms that travel
// to and from the page, the key under which a sidecar approval is remembered for a session, and
// the page-safe JSON description of a request that is journaled and shown to the user.
//
// Everything here is a plain value without state or I/O; safe to use from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvex::approvals {

/// The spending limit of a paid-compute request and of its approval. Its JSON form holds only
/// the keys whose value is present ({} when neither is).
struct PaidComputeCap {
  std::optional<std::uint64_t> max_cost_usd_micros;  ///< millionths of a US dollar
  std::optional<std::uint64_t> max_rollouts;

  bool operator==(const PaidComputeCap&) const = default;
};
void to_json(nlohmann::json& j, const PaidComputeCap& cap);

/// A shell command or file change that the coding agent asks to make.
struct ShellCommand {
  std::string request_method;           ///< the agent's request method
  std::string detail;                   ///< what the agent asks to do, for the user
  std::optional<std::string> scope;     ///< the folder or path the request concerns
  bool always_supported = false;        ///< the requester offers a remembered approval
};

/// A run that costs money, such as an optimizer recipe run.
struct PaidCompute {
  std::optional<std::uint64_t> estimated_cost_usd_micros;
  PaidComputeCap requested_cap;
  std::optional<std::uint64_t> timeout_seconds;
  std::string operation;
  std::string requesting_agent;
  std::vector<std::string> credential_names;  ///< names only, never values
  std::optional<std::string> recipe_id;
  std::optional<std::string> dataset;
  std::optional<std::string> proposer_model;
  std::optional<std::string> evaluator_model;
  std::optional<std::string> preparation_digest;
  nlohmann::json parameters;
};

/// The start, stop or another action on a managed service ("sidecar").
struct SidecarLifecycle {
  std::string sidecar;
  std::string action;
};

/// The installation or change of a plugin.
struct PluginLifecycle {
  std::string plugin_id;
  std::string action;
  std::optional<std::string> version;
  std::string publisher;
  std::optional<std::string> digest;
  std::optional<std::uint64_t> download_size_bytes;
  std::optional<std::string> network_host;
  std::string service_effect;
  std::uint64_t active_runs = 0;
  std::string retention;
  bool always_supported = false;
};

/// The use of a stored credential.
struct CredentialAccess {
  std::string provider;
  std::string purpose;
};

/// How long an approval holds.
enum class ApprovalScope { once, session, workspace };

/// The user's (or a policy's) answer to an approval.
struct ApprovalDecision {
  enum class Type { reject, approve, approve_with_cap };

  Type type = Type::reject;
  ApprovalScope scope = ApprovalScope::once;  ///< approve only
  PaidComputeCap cap;                         ///< approve_with_cap only

  static ApprovalDecision reject() { return {}; }
  static ApprovalDecision approve(ApprovalScope scope) { return {Type::approve, scope, {}}; }
  static ApprovalDecision approve_with_cap(PaidComputeCap cap) { return {Type::approve_with_cap, ApprovalScope::once, cap}; }

  /// Approve with scope session or workspace.
  bool remembered() const { return type == Type::approve && scope != ApprovalScope::once; }

  /// "reject", "once", "always-this-session", "always-this-workspace" or "approve-with-cap".
  std::string event_value() const;

  /// The decision for a text from the page: "once", "reject", "always" (session),
  /// "always-this-session", "always-this-workspace", compared exactly. Throws Error
  /// "unsupported approval decision: {value}" for anything else.
  static ApprovalDecision from_shell_wire(std::string_view value);

  bool operator==(const ApprovalDecision&) const = default;
};

/// One request for consent.
class ApprovalKind {
 public:
  using Variant = std::variant<ShellCommand, PaidCompute, SidecarLifecycle, PluginLifecycle, CredentialAccess>;

  ApprovalKind(ShellCommand kind) : value_(std::move(kind)) {}
  ApprovalKind(PaidCompute kind) : value_(std::move(kind)) {}
  ApprovalKind(SidecarLifecycle kind) : value_(std::move(kind)) {}
  ApprovalKind(PluginLifecycle kind) : value_(std::move(kind)) {}
  ApprovalKind(CredentialAccess kind) : value_(std::move(kind)) {}

  const Variant& value() const { return value_; }
  /// The variant's fields when it is T, else nullptr.
  template <class T>
  const T* as() const {
    return std::get_if<T>(&value_);
  }

  /// "shell_command", "paid_compute", "sidecar_lifecycle", "plugin_lifecycle" or
  /// "credential_access".
  std::string_view name() const;

  /// Accepts `decision` for this kind or throws Error with the refusal: "{kind} approvals
  /// cannot be remembered", "this request does not offer a remembered approval; approve once or
  /// reject", "{kind} does not support decision {decision}", "paid_compute approval requires a
  /// non-zero cap".
  void validate_decision(const ApprovalDecision& decision) const;

  /// The page-safe description of the request under `approval_id`: "approvalId", "kind",
  /// "alwaysSupported" and every field of the kind in camelCase (absent optional values as
  /// null, except inside a cap). Keys sorted.
  nlohmann::json safe_payload(const std::string& approval_id) const;

  /// "sidecar:{sidecar}:{action}" for a sidecar request; nothing for every other kind, which
  /// the broker therefore never remembers.
  std::optional<std::string> remembered_key() const;

 private:
  Variant value_;
};

}  // namespace orvex::approvals
