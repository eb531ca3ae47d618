// What a registered evaluation container can do under the live-evaluation container contract
// "orvex.container.live-eval.v1": the state of each of six rollout operations, the policies it
// serves, when that was observed and where the knowledge came from. The record is projected
// from the container's own information document or, failing that, from the capability
// declaration configured for its base URL, and kept in the container's metadata under
// "capabilities" (with the time of the write under "healthCheckedAt").
//
// Pure computation over JSON values and a given time: no I/O, no state, nothing fails.
// Malformed input degrades (an unreadable stored record reads as the empty record).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.h"

namespace orvex::data {

/// The protocol text a contract block declares.
inline constexpr std::string_view kLiveEvalContainerProtocol = "orvex.container.live-eval.v1";

/// The six operations of the contract, in their fixed order.
enum class ContainerOperation {
  rollouts_prepare,
  rollouts_start_prepared,
  rollouts_get,
  rollouts_poll,
  reward_get,
  trace_v5_capture
};

inline constexpr std::array<ContainerOperation, 6> kContainerOperations = {
    ContainerOperation::rollouts_prepare, ContainerOperation::rollouts_start_prepared,
    ContainerOperation::rollouts_get,     ContainerOperation::rollouts_poll,
    ContainerOperation::reward_get,       ContainerOperation::trace_v5_capture};

/// The canonical name: "rollouts.prepare", "rollouts.start_prepared", "rollouts.get",
/// "rollouts.poll", "reward.get", "trace_v5.capture".
std::string_view operation_text(ContainerOperation operation);

/// The operation a text names: trimmed, ASCII lower-cased and with "_" read as ".", compared
/// with each canonical name read the same way ("ROLLOUTS_START_PREPARED" names the second).
std::optional<ContainerOperation> parse_container_operation(std::string_view text);

enum class CapabilityState { supported, unsupported, unknown };

std::string_view capability_state_text(CapabilityState state);

/// The state a JSON value advertises: true / "supported" / "true" / "yes" (any ASCII case, not
/// trimmed) is supported, false / "unsupported" / "false" / "no" unsupported, anything else
/// unknown.
CapabilityState capability_state_from_advertised(const nlohmann::json& value);

/// Where a record's operation states came from.
enum class CapabilitySource { info, metadata, compatibility, none };

std::string_view capability_source_text(CapabilitySource source);

/// A policy the container can run.
struct PolicyRef {
  std::string harness;  ///< never empty
  std::optional<std::string> config;
  std::optional<std::string> model;
  std::optional<std::string> auth;

  /// An object with a non-blank text "harness"; the texts are kept trimmed, and a blank or
  /// non-text optional member counts as absent. Anything else gives nullopt.
  static std::optional<PolicyRef> parse(const nlohmann::json& value);

  bool operator==(const PolicyRef&) const = default;
};

/// {"harness"} plus "config", "model" and "auth" when present.
void to_json(nlohmann::ordered_json& j, const PolicyRef& ref);
void to_json(nlohmann::json& j, const PolicyRef& ref);

/// The policy references under "/policy_refs" (when that gives at least one), else under
/// "/policyRefs"; unreadable items are dropped.
std::vector<PolicyRef> policy_refs_from(const nlohmann::json& value);

struct ContainerCapabilities {
  std::optional<std::string> protocol;
  /// Canonical name to state; after normalization all six names are present. Extra names kept
  /// from a stored record stay as they were.
  std::map<std::string, CapabilityState> operations;
  std::vector<PolicyRef> policy_refs;
  std::optional<std::string> observed_at;  ///< RFC 3339
  CapabilitySource source = CapabilitySource::none;
  bool complete = false;

  /// No protocol, all six operations unknown, no policies, no observation, source none.
  static ContainerCapabilities empty();
  /// The record stored in a container's metadata under "capabilities", with missing operations
  /// added as unknown and `complete` recomputed; the empty record when there is none or it
  /// cannot be read.
  static ContainerCapabilities from_metadata(const nlohmann::json& metadata);

  /// The state of an operation; unknown when the record does not hold it.
  CapabilityState state(ContainerOperation operation) const;

  bool operator==(const ContainerCapabilities&) const = default;
};

/// protocol, operations, policy_refs, observed_at, source, complete, in that order.
void to_json(nlohmann::ordered_json& j, const ContainerCapabilities& c);
void to_json(nlohmann::json& j, const ContainerCapabilities& c);

/// Sets `complete`: each of the six names present and not unknown.
void recompute_complete(ContainerCapabilities& capabilities);

/// Fills an empty policy list from the information document's "/liveEval", "/live_eval",
/// "/capabilities" or the document itself, the first that yields any.
void merge_policy_refs(ContainerCapabilities& capabilities, const nlohmann::json* info);

/// The contract block inside a document: the first of "/capabilities", "/live_eval",
/// "/liveEval", "/live_eval/capabilities" that declares the protocol or holds an "operations"
/// object; else the document itself when it does both; else nullopt.
std::optional<nlohmann::json> normalized_block(const nlohmann::json& document);

/// Reads a contract block into a record of the given source.
ContainerCapabilities parse_normalized_block(const nlohmann::json& block, CapabilitySource source);

/// The record of a container: from the information document's block (source info), else the
/// declaration's block (metadata), else derived from the document's operation, feature, route
/// and endpoint lists (compatibility, or none when nothing was found). Observed at `now`.
ContainerCapabilities project_capabilities(const nlohmann::json* info, const nlohmann::json* declaration,
                                           time::Instant now);

/// Rewrites the capability members of a container's metadata object: removes
/// "declaredCapabilities" and "declared_capabilities", stores the projected record under
/// "capabilities" and `now` under "healthCheckedAt". Without `refresh` an earlier observation
/// time is kept. A metadata value that is not an object is replaced by an empty object first.
void write_capability_metadata(nlohmann::json& metadata, const nlohmann::json* info, const nlohmann::json* declaration,
                               bool refresh, time::Instant now);

/// The container status a health answer means: "unhealthy" for a status outside 2xx, for a
/// body whose "ok", "healthy" or "ready" is false, or whose "status" (else "state") text is
/// fail, down, error, failed, stopped, degraded or unhealthy (any ASCII case); else "ready".
std::string observed_status(std::uint16_t http_status, const nlohmann::json& body);

}  // namespace orvex::data
