/*
 * Turns consent requests and their answers into the text and JSON that the journal and the page
 * carry, and decides which answers a kind takes. A request is a variant, so its name, payload and
 * checks branch on the alternative it holds. Page text becomes an ApprovalDecision in
 * from_shell_wire, the broker has validate_decision check it before delivering or recording
 * anything, and event_value turns it back into text. No function keeps state between calls, and a
 * refusal is a thrown Error.
 */
#include "approvals/approval_kind.h"

#include "core/error.h"
#include "core/json.h"

namespace orvex::approvals {

namespace {

// Joins lambdas into one visitor by bringing their call operators into a single overload set. With
// no generic lambda among them, a new alternative in the variant stops std::visit from compiling
// until each visitor handles it.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// An absent limit and a limit of 0 both give false.
bool nonzero(const std::optional<std::uint64_t>& value) { return value.has_value() && *value > 0; }

}  // namespace

// nlohmann::json finds this by argument-dependent lookup when a cap is put into a payload.
// Presence decides, not size: a cost of 0 without rollouts gives {"maxCostUsdMicros": 0}.
void to_json(nlohmann::json& j, const PaidComputeCap& cap) {
  j = nlohmann::json::object();
  if (cap.max_cost_usd_micros) j["maxCostUsdMicros"] = *cap.max_cost_usd_micros;
  if (cap.max_rollouts) j["maxRollouts"] = *cap.max_rollouts;
}

std::string ApprovalDecision::event_value() const {
  switch (type) {
    case Type::reject: return "reject";
    case Type::approve_with_cap: return "approve-with-cap";
    // Only a plain approval goes on to the scope; the other two types have one text each.
    case Type::approve: break;
  }
  switch (scope) {
    case ApprovalScope::once: return "once";
    case ApprovalScope::session: return "always-this-session";
    case ApprovalScope::workspace: break;
  }
  return "always-this-workspace";
}

// A capped approval cannot be written here, since the text carries no amounts; the broker's
// decision_from_shell builds it from the request. "always" does not survive a round trip:
// event_value gives "always-this-session" for it.
ApprovalDecision ApprovalDecision::from_shell_wire(std::string_view value) {
  if (value == "once") return approve(ApprovalScope::once);
  if (value == "reject") return reject();
  if (value == "always" || value == "always-this-session") return approve(ApprovalScope::session);
  if (value == "always-this-workspace") return approve(ApprovalScope::workspace);
  throw Error("unsupported approval decision: " + std::string(value));
}

// The names are compared as well as shown: consume_grant gives out a grant only when its kind's
// name equals the one asked for. The views point at string literals, so they outlive the object.
std::string_view ApprovalKind::name() const {
  return std::visit(Overloaded{
                        [](const ShellCommand&) { return std::string_view("shell_command"); },
                        [](const PaidCompute&) { return std::string_view("paid_compute"); },
                        [](const SidecarLifecycle&) { return std::string_view("sidecar_lifecycle"); },
                        [](const PluginLifecycle&) { return std::string_view("plugin_lifecycle"); },
                        [](const CredentialAccess&) { return std::string_view("credential_access"); },
                    },
                    value_);
}

void ApprovalKind::validate_decision(const ApprovalDecision& decision) const {
  const std::string kind(name());
  auto unsupported = [&] { return Error(kind + " does not support decision " + decision.event_value()); };

  // Tested before the switch, so that a remembered approval of paid compute gets this message and
  // not the one about an unsupported decision.
  if (decision.remembered() && (as<PaidCompute>() || as<CredentialAccess>())) {
    throw Error(kind + " approvals cannot be remembered");
  }
  switch (decision.type) {
    case ApprovalDecision::Type::reject:
      return;
    case ApprovalDecision::Type::approve:
      if (const auto* shell = as<ShellCommand>()) {
        if (decision.remembered() && !shell->always_supported) {
          throw Error("this request does not offer a remembered approval; approve once or reject");
        }
        return;
      }
      // Paid compute is approved with its cap only; the other kinds take every scope that
      // reached this point.
      if (as<PaidCompute>()) throw unsupported();
      return;
    case ApprovalDecision::Type::approve_with_cap:
      if (!as<PaidCompute>()) throw unsupported();
      // One limit above zero is enough: 0 micros with 20 rollouts passes, 0 micros with no
      // rollouts is refused.
      if (!nonzero(decision.cap.max_cost_usd_micros) && !nonzero(decision.cap.max_rollouts)) {
        throw Error("paid_compute approval requires a non-zero cap");
      }
      return;
  }
}

nlohmann::json ApprovalKind::safe_payload(const std::string& approval_id) const {
  nlohmann::json payload = std::visit(
      Overloaded{
          [](const ShellCommand& k) {
            return nlohmann::json{{"requestMethod", k.request_method},
                                  {"detail", k.detail},
                                  {"scope", json::or_null(k.scope)},
                                  {"alwaysSupported", k.always_supported}};
          },
          [](const PaidCompute& k) {
            return nlohmann::json{{"operation", k.operation},
                                  {"parameters", k.parameters},
                                  {"estimatedCostUsdMicros", json::or_null(k.estimated_cost_usd_micros)},
                                  {"requestedCap", k.requested_cap},
                                  {"requestingAgent", k.requesting_agent},
                                  {"recipeId", json::or_null(k.recipe_id)},
                                  {"dataset", json::or_null(k.dataset)},
                                  {"proposerModel", json::or_null(k.proposer_model)},
                                  {"evaluatorModel", json::or_null(k.evaluator_model)},
                                  {"timeoutSeconds", json::or_null(k.timeout_seconds)},
                                  {"credentialNames", k.credential_names},
                                  {"preparationDigest", json::or_null(k.preparation_digest)},
                                  {"alwaysSupported", false}};
          },
          [](const SidecarLifecycle& k) {
            // The constant matches validate_decision, which takes every scope for a sidecar.
            return nlohmann::json{{"sidecar", k.sidecar}, {"action", k.action}, {"alwaysSupported", true}};
          },
          [](const PluginLifecycle& k) {
            return nlohmann::json{{"pluginId", k.plugin_id},
                                  {"action", k.action},
                                  {"version", json::or_null(k.version)},
                                  {"publisher", k.publisher},
                                  {"digest", json::or_null(k.digest)},
                                  {"downloadSizeBytes", json::or_null(k.download_size_bytes)},
                                  {"networkHost", json::or_null(k.network_host)},
                                  {"serviceEffect", k.service_effect},
                                  {"activeRuns", k.active_runs},
                                  {"retention", k.retention},
                                  {"alwaysSupported", k.always_supported}};
          },
          [](const CredentialAccess& k) {
            return nlohmann::json{{"provider", k.provider}, {"purpose", k.purpose}, {"alwaysSupported", false}};
          },
      },
      value_);
  // Added after the visit, so that each kind carries both keys whatever its own fields are.
  payload["approvalId"] = approval_id;
  payload["kind"] = name();
  return payload;
}

std::optional<std::string> ApprovalKind::remembered_key() const {
  // The action is part of the key, so an approval to start a service does not cover stopping it:
  // "trainer" with "start" gives "sidecar:trainer:start".
  if (const auto* sidecar = as<SidecarLifecycle>()) return "sidecar:" + sidecar->sidecar + ":" + sidecar->action;
  return std::nullopt;
}

}  // namespace orvex::approvals
