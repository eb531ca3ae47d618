/*
 * Decides from a stored container record whether a rollout may be prepared on it, and turns a
 * refusal into an error that carries structured JSON. A prepare body is read into a request, which
 * then runs through ordered gates: base URL, readiness, freshness, operations, policy. The first
 * gate that fails throws, so a caller sees one reason at a time. Refusals are built in layers: the
 * record's own facts first, then what its capability data says, then what was asked for. On the
 * way out, the error is searched for that typed refusal to produce the response body.
 */
#include "data/container_preflight.h"

#include "core/json.h"
#include "core/json_members.h"
#include "core/text.h"

namespace orvex::data {

namespace {

// Refusal codes. A missing base URL and a container that is not ready share the first one and
// differ in remediation and in the retryable flag; unsupported operations and an unadvertised
// policy share the last.
constexpr std::string_view kUnhealthy = "container_unhealthy";
constexpr std::string_view kStale = "container_capabilities_stale";
constexpr std::string_view kMismatch = "container_capability_mismatch";

constexpr std::string_view kNoBaseUrl =
    "This record has no base URL. Re-register the container with an explicit URL supplied by the user or "
    "workspace.";
constexpr std::string_view kNotReady =
    "Start or repair the registered pool at this URL, then call container_probe. Do not switch to another port, a "
    "raw engine, or archived evidence.";
constexpr std::string_view kReprobe = "Call container_probe before preparing a rollout.";
constexpr std::string_view kNothingAdvertised =
    "This record advertises no normalized live-eval capabilities. Select a registered pool that advertises the "
    "orvex.container.live-eval.v1 protocol, or have this service advertise it; do not try raw engines, alternate "
    "ports, or prior evidence.";
constexpr std::string_view kIncomplete =
    "This record's capabilities are incomplete for the requested workflow. Select a pool that advertises every "
    "required operation; do not probe alternate ports or fall back to a raw engine.";
constexpr std::string_view kUnsupported =
    "Select a normalized live-policy pool; this record does not implement the requested operations.";
constexpr std::string_view kPolicyNotAdvertised =
    "This pool does not advertise the requested policy_ref. Request one of the advertised refs or select another "
    "registered pool; the host does not substitute a policy.";

// Whether an RFC 3339 stamp is at most `max_age` old at `now`. A stamp that does not parse, and
// one in the future (which no write of ours produces), is not fresh.
bool is_fresh(const std::optional<std::string>& stamp, time::Instant now, std::chrono::nanoseconds max_age) {
  if (!stamp) return false;
  time::Instant then;
  // A stamp that cannot be parsed counts as stale, so a malformed record leads to a re-probe
  // refusal instead of a parse error reaching the caller.
  try {
    then = time::parse_rfc3339(*stamp);
  } catch (const Error&) {
    return false;
  }
  if (then > now) return false;
  // The nanosecond part may be negative and borrows from the seconds: from 10.9 s to 12.1 s is
  // 2,000,000,000 - 800,000,000 = 1,200,000,000 ns. The sum is 128 bits wide because a 64-bit
  // nanosecond count covers only about 292 years, and a stamp may be older than that.
  __int128 age = static_cast<__int128>(now.seconds - then.seconds) * 1'000'000'000 +
                 (static_cast<__int128>(now.nanos) - static_cast<__int128>(then.nanos));
  // The limit is inclusive: with a maximum of 900 s, an age of exactly 900 s is fresh and one
  // nanosecond more is not.
  return age <= static_cast<__int128>(max_age.count());
}

// A textual "error" wins over the status code. Without one, a non-negative integer status outside
// 200 to 299 becomes the message, so 404 gives "health returned HTTP 404" while 204, a negative
// number or a status held as text gives nothing.
std::optional<std::string> probe_error_of(const nlohmann::json& health) {
  if (auto error = json::text_member(health, "error")) return error;
  const nlohmann::json* status = json::member(health, "status");
  if (!status) return std::nullopt;
  std::optional<std::uint64_t> code;
  if (status->is_number_unsigned()) code = status->get<std::uint64_t>();
  // is_number_integer() is also true for unsigned values, hence the second test. Signed
  // non-negative values come from JSON built in code, since the parser stores such numbers as
  // unsigned.
  if (status->is_number_integer() && !status->is_number_unsigned() && status->get<std::int64_t>() >= 0) {
    code = static_cast<std::uint64_t>(status->get<std::int64_t>());
  }
  if (!code || (*code >= 200 && *code <= 299)) return std::nullopt;
  return "health returned HTTP " + std::to_string(*code);
}

// An advertised reference matches when the harness is the same and every optional text the
// request names is named the same.
bool matches(const PolicyRef& advertised, const PolicyRef& requested) {
  auto same = [](const std::optional<std::string>& wanted, const std::optional<std::string>& offered) {
    // An absent wish accepts whatever is offered, but a stated wish does not match an absent
    // offer. A request naming just a harness therefore matches that harness with any config, model
    // or auth.
    return !wanted || wanted == offered;
  };
  return advertised.harness == requested.harness && same(requested.config, advertised.config) &&
         same(requested.model, advertised.model) && same(requested.auth, advertised.auth);
}

std::vector<std::string> names_of(const std::vector<ContainerOperation>& operations) {
  std::vector<std::string> out;
  for (ContainerOperation op : operations) out.emplace_back(operation_text(op));
  return out;
}

// A refusal that also reports what the capability record says.
ContainerPreflightError capability_refusal(std::string_view code, const ContainerDeployment& container,
                                           std::string_view remediation, bool retryable,
                                           const ContainerCapabilities& capabilities) {
  ContainerPreflightError refusal =
      ContainerPreflightError::make(std::string(code), container, std::string(remediation), retryable);
  refusal.observed_at = capabilities.observed_at;
  refusal.capability_source = std::string(capability_source_text(capabilities.source));
  return refusal;
}

// Shared by the operation check and the policy check. It is not retryable, and it leaves the
// missing and unknown lists empty for the operation check to fill in.
ContainerPreflightError mismatch_refusal(std::string_view remediation, const ContainerDeployment& container,
                                         const PreflightRequest& request, const ContainerCapabilities& capabilities) {
  ContainerPreflightError refusal = capability_refusal(kMismatch, container, remediation, false, capabilities);
  refusal.required = names_of(request.required);
  refusal.requested_policy_ref = request.policy_ref;
  refusal.available_policy_refs = capabilities.policy_refs;
  return refusal;
}

template <class T>
nlohmann::ordered_json array_of(const std::vector<T>& items) {
  // Starts from an explicit array because a default-constructed JSON value is null, which is what
  // an empty list would otherwise give.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const T& item : items) out.push_back(item);
  return out;
}

}  // namespace

PreflightRequest PreflightRequest::for_prepare(std::optional<PolicyRef> policy_ref, bool require_trace_v5,
                                               std::chrono::nanoseconds max_age) {
  PreflightRequest request;
  // The order here is the order in which names appear in a refusal's required, missing and unknown
  // lists.
  request.required = {ContainerOperation::rollouts_prepare, ContainerOperation::rollouts_start_prepared,
                      ContainerOperation::rollouts_get, ContainerOperation::rollouts_poll,
                      ContainerOperation::reward_get};
  if (require_trace_v5) request.required.push_back(ContainerOperation::trace_v5_capture);
  request.policy_ref = std::move(policy_ref);
  request.max_age = max_age;
  request.require_trace_v5 = require_trace_v5;
  return request;
}

ContainerPreflightError ContainerPreflightError::make(std::string code, const ContainerDeployment& container,
                                                      std::string remediation, bool retryable) {
  ContainerPreflightError refusal;
  refusal.code = std::move(code);
  refusal.container_id = container.id;
  refusal.base_url = container.base_url;
  refusal.status = container.status;
  // This is the same metadata member the freshness gate reads, so a stale refusal shows the stamp
  // it was judged by.
  refusal.last_probe_at = json::text_member(container.metadata, "healthCheckedAt");
  refusal.last_probe_error = probe_error_of(container.health);
  refusal.retryable = retryable;
  refusal.remediation = std::move(remediation);
  return refusal;
}

nlohmann::ordered_json ContainerPreflightError::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["code"] = code;
  j["container_id"] = container_id;
  if (base_url) j["base_url"] = *base_url;
  j["status"] = status;
  if (last_probe_at) j["last_probe_at"] = *last_probe_at;
  if (last_probe_error) j["last_probe_error"] = *last_probe_error;
  if (observed_at) j["observed_at"] = *observed_at;
  if (capability_source) j["capability_source"] = *capability_source;
  if (!required.empty()) j["required"] = required;
  if (!missing.empty()) j["missing"] = missing;
  if (!unknown.empty()) j["unknown"] = unknown;
  if (requested_policy_ref) j["requested_policy_ref"] = *requested_policy_ref;
  if (!available_policy_refs.empty()) j["available_policy_refs"] = array_of(available_policy_refs);
  j["retryable"] = retryable;
  j["remediation"] = remediation;
  return j;
}

Error ContainerPreflightError::to_error() const { return Error::typed(*this, json::dump_compact(to_json())); }

ContainerCapabilities preflight_prepare(const ContainerDeployment& container, const PreflightRequest& request,
                                        time::Instant now) {
  if (!container.base_url || is_blank(*container.base_url)) {
    throw ContainerPreflightError::make(std::string(kUnhealthy), container, std::string(kNoBaseUrl), false).to_error();
  }
  // An "ok" that is absent or not a boolean does not block; an explicit false does, even when the
  // status is "ready". Both conditions are marked retryable, because a repaired and re-probed pool
  // can pass later.
  const nlohmann::json* ok = json::member(container.health, "ok");
  if (container.status != "ready" || (ok && ok->is_boolean() && !ok->get<bool>())) {
    throw ContainerPreflightError::make(std::string(kUnhealthy), container, std::string(kNotReady), true).to_error();
  }

  // Read before the freshness test because the stale refusal also reports the observation time and
  // source.
  ContainerCapabilities capabilities = ContainerCapabilities::from_metadata(container.metadata);
  // Two stamps must both be fresh: when health was last checked and when the capabilities were
  // observed. This comes before the operation check so that support is not judged from old data.
  if (!is_fresh(json::text_member(container.metadata, "healthCheckedAt"), now, request.max_age) ||
      !is_fresh(capabilities.observed_at, now, request.max_age)) {
    throw capability_refusal(kStale, container, kReprobe, true, capabilities).to_error();
  }

  // Everything not supported goes into missing, and unknown is the subset with no stated answer.
  // If A is supported, B unsupported and C unknown, missing is [B, C] and unknown is [C].
  std::vector<std::string> missing;
  std::vector<std::string> unknown;
  for (ContainerOperation op : request.required) {
    CapabilityState state = capabilities.state(op);
    if (state == CapabilityState::supported) continue;
    missing.emplace_back(operation_text(op));
    if (state == CapabilityState::unknown) unknown.emplace_back(operation_text(op));
  }
  if (!missing.empty()) {
    std::string_view remediation = kUnsupported;
    // Since unknown is a subset of missing, equal sizes mean that no operation was explicitly
    // refused. With no capability source either, the record advertises nothing. Otherwise a single
    // unknown makes it incomplete, and the default text remains when all the missing operations
    // are stated as unsupported.
    if (missing.size() == unknown.size() && capabilities.source == CapabilitySource::none) {
      remediation = kNothingAdvertised;
    } else if (!unknown.empty()) {
      remediation = kIncomplete;
    }
    ContainerPreflightError refusal = mismatch_refusal(remediation, container, request, capabilities);
    // Moved last, because the choice of remediation above still needs the sizes of both lists.
    refusal.missing = std::move(missing);
    refusal.unknown = std::move(unknown);
    throw refusal.to_error();
  }

  // Without a requested policy there is nothing to match. With one, an empty list of advertised
  // references is a refusal.
  if (request.policy_ref) {
    bool advertised = false;
    for (const PolicyRef& offered : capabilities.policy_refs)
      advertised = advertised || matches(offered, *request.policy_ref);
    if (!advertised) throw mismatch_refusal(kPolicyNotAdvertised, container, request, capabilities).to_error();
  }
  return capabilities;
}

ContainerCapabilities preflight_prepare_request(const ContainerDeployment& container, const nlohmann::json& body,
                                                time::Instant now) {
  // The camelCase name is tried just when the first is absent. An explicit null policy_ref counts
  // as found, so policyRef is then ignored and no policy is checked.
  const nlohmann::json* policy = json::member(body, "policy_ref");
  if (!policy) policy = json::member(body, "policyRef");
  std::optional<PolicyRef> policy_ref;
  if (policy && !policy->is_null()) {
    policy_ref = PolicyRef::parse(*policy);
    // A plain error without a typed refusal, so preflight_error_body() answers it in the {"error":
    // ...} form.
    if (!policy_ref) throw Error("policy_ref requires a non-empty harness");
  }
  const nlohmann::json* trace = json::member(body, "require_trace_v5");
  if (!trace) trace = json::member(body, "requireTraceV5");
  // A value that is not a boolean, such as the text "true", counts as false and does not add trace
  // capture to the required operations.
  bool require_trace = trace && trace->is_boolean() && trace->get<bool>();
  return preflight_prepare(container,
                           PreflightRequest::for_prepare(std::move(policy_ref), require_trace, kPreflightMaxAge), now);
}

const ContainerPreflightError* preflight_refusal(const Error& error) { return error.find<ContainerPreflightError>(); }

nlohmann::ordered_json preflight_error_body(const Error& error) {
  // The search covers the error's chain, so a refusal wrapped in further context still yields its
  // full body.
  if (const ContainerPreflightError* refusal = preflight_refusal(error)) return refusal->to_json();
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["error"] = error.message();
  return body;
}

}  // namespace orvex::data
