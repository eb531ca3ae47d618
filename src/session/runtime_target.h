// Where the model of a session runs: on the local inference daemon, at a remote model provider,
// on the maker's cloud, or in the hosted research-agent service Vantel. Every session record
// carries one, stored as the JSON value of to_json_value and read back leniently, so that an
// unreadable stored target becomes the default local target instead of an error.
//
// The kind word "codex" is accepted on input as a local target; no target is written with it.
// Values only; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace orvex::session {

/// The model every local target falls back to.
inline constexpr std::string_view kDefaultLocalModel = "devure-xs-2.1";

enum class VantelMode { Sync, Async };

/// "sync" or "async".
std::string_view vantel_mode_text(VantelMode mode);
/// Exactly "sync" or "async" (case-sensitive); nullopt for any other text.
std::optional<VantelMode> parse_vantel_mode(std::string_view text);

/// The hosted service's factory, project, effort and run a Vantel session is bound to.
struct VantelBinding {
  std::optional<std::string> factory_id;
  std::optional<std::string> project_id;
  std::optional<std::string> effort_id;
  std::optional<std::string> run_id;

  bool operator==(const VantelBinding&) const = default;
};

/// A model served locally, remotely or by the cloud, with an optional adapter.
struct LocalTarget {
  std::string model;
  std::optional<std::string> adapter;
  bool operator==(const LocalTarget&) const = default;
};
/// A remote provider. The provider itself is not kept: it is derived from the adapter when
/// written ("openai-codex-oauth" for that adapter, else "openrouter").
struct RemoteTarget {
  std::string model;
  std::optional<std::string> adapter;
  bool operator==(const RemoteTarget&) const = default;
};
struct CloudTarget {
  std::string model;
  std::optional<std::string> adapter;
  bool operator==(const CloudTarget&) const = default;
};
struct VantelTarget {
  VantelMode mode = VantelMode::Sync;
  std::optional<VantelBinding> binding;
  bool operator==(const VantelTarget&) const = default;
};

class RuntimeTarget {
 public:
  using Variant = std::variant<LocalTarget, RemoteTarget, CloudTarget, VantelTarget>;

  /// The default target: local, model kDefaultLocalModel, no adapter.
  RuntimeTarget() : value_(LocalTarget{std::string(kDefaultLocalModel), std::nullopt}) {}
  RuntimeTarget(Variant value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  RuntimeTarget(LocalTarget t) : value_(std::move(t)) {}      // NOLINT
  RuntimeTarget(RemoteTarget t) : value_(std::move(t)) {}     // NOLINT
  RuntimeTarget(CloudTarget t) : value_(std::move(t)) {}      // NOLINT
  RuntimeTarget(VantelTarget t) : value_(std::move(t)) {}     // NOLINT

  const Variant& value() const { return value_; }

  /// The written kind word: "local", "remote", "cloud" or "vantel".
  std::string_view kind_word() const;

  /// Strict reading (parse_runtime_target_value); throws its error text.
  static RuntimeTarget from_json_value(const nlohmann::json& value);
  /// from_json_value, and the default target on any failure. Never throws.
  static RuntimeTarget from_json_value_lenient(const nlohmann::json& value) noexcept;
  /// The target of an agent whose configured model provider and model these are.
  static RuntimeTarget from_codex_provider(std::string_view provider, std::string_view model);

  /// The wire form, a value tree (keys come out in ascending order when written):
  /// local/cloud {"adapter", "kind", "model"}, remote adds the derived "provider", vantel
  /// {"kind", "mode"} plus "binding" (only its present members) when bound.
  nlohmann::json to_json_value() const;

  bool operator==(const RuntimeTarget&) const = default;

 private:
  Variant value_;
};

/// The one strict reader of a target from JSON. Failures throw an Error with one of the texts
/// "RuntimeTarget must be a JSON object", "RuntimeTarget.kind is required",
/// "RuntimeTarget.model is required for remote/cloud", "RuntimeTarget.model is required for
/// cloud", "RuntimeTarget.mode is required for vantel", "invalid Vantel mode: {mode}",
/// "invalid Vantel binding: {reason}", "unknown RuntimeTarget.kind: {kind}".
RuntimeTarget parse_runtime_target_value(const nlohmann::json& value);

}  // namespace orvex::session
