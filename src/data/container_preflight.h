// The rollout preflight: before a rollout is prepared on a registered evaluation container, it
// decides from the stored container record alone (the container is not contacted) whether the
// record is fit for it. A refusal is a ContainerPreflightError: a stable code, what was observed,
// whether retrying can help, and a remediation text for the agent that asked, steering it to
// repair or re-probe the registered pool rather than improvise.
//
// Pure functions of the record, the request and the given time; safe from any thread.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/time.h"
#include "data/container_capabilities.h"
#include "data/container_records.h"

namespace orvex::data {

/// The oldest capability write and observation a prepare request accepts.
inline constexpr std::chrono::seconds kPreflightMaxAge{900};

/// What a preflight checks for.
struct PreflightRequest {
  std::vector<ContainerOperation> required;  ///< operations that must be supported, in order
  std::optional<PolicyRef> policy_ref;       ///< when present it must be advertised
  std::chrono::nanoseconds max_age{kPreflightMaxAge};
  bool require_trace_v5 = false;

  /// The five rollout operations, and trace capture when `require_trace_v5`.
  static PreflightRequest for_prepare(std::optional<PolicyRef> policy_ref, bool require_trace_v5,
                                      std::chrono::nanoseconds max_age);
};

/// A refusal. Its display text is the compact JSON of to_json(); it travels in an Error as the
/// typed value of that Error's link (see preflight_refusal()).
struct ContainerPreflightError {
  std::string code;
  std::string container_id;
  std::optional<std::string> base_url;
  std::string status;
  std::optional<std::string> last_probe_at;
  std::optional<std::string> last_probe_error;
  std::optional<std::string> observed_at;
  std::optional<std::string> capability_source;
  std::vector<std::string> required;
  std::vector<std::string> missing;
  std::vector<std::string> unknown;
  std::optional<PolicyRef> requested_policy_ref;
  std::vector<PolicyRef> available_policy_refs;
  bool retryable = false;
  std::string remediation;

  /// The record-derived members filled from `container`; the capability members empty.
  static ContainerPreflightError make(std::string code, const ContainerDeployment& container, std::string remediation,
                                      bool retryable);

  /// The JSON body: "code", "container_id", "status", "retryable" and "remediation" always; the
  /// others only when present (lists only when not empty).
  nlohmann::ordered_json to_json() const;

  /// An Error whose one link holds this refusal and whose message is the compact JSON body.
  Error to_error() const;

  bool operator==(const ContainerPreflightError&) const = default;
};

/// Checks `container` against `request` at `now`: a base URL, readiness, fresh capability data
/// (written and observed within max_age, and not in the future), every required operation
/// supported, the requested policy advertised. Returns the capability record, or throws the
/// first refusal as an Error holding a ContainerPreflightError.
ContainerCapabilities preflight_prepare(const ContainerDeployment& container, const PreflightRequest& request,
                                        time::Instant now);

/// Reads a prepare request's body ("policy_ref", else "policyRef"; "require_trace_v5", else
/// "requireTraceV5") and runs the preflight with a maximum age of 900 seconds. A policy member
/// that is present, not null and has no non-blank harness fails with the plain error
/// "policy_ref requires a non-empty harness".
ContainerCapabilities preflight_prepare_request(const ContainerDeployment& container, const nlohmann::json& body,
                                                time::Instant now);

/// The refusal an error carries anywhere in its chain, or nullptr.
const ContainerPreflightError* preflight_refusal(const Error& error);

/// The JSON body a route answers a failure with: the refusal's body when the error carries one,
/// else {"error": the error's outermost message}.
nlohmann::ordered_json preflight_error_body(const Error& error);

}  // namespace orvex::data
