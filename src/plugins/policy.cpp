/*
 * Turns plugin actions and paid recipe starts into approval requests and decides which of them
 * pass without asking the user. plugin_kind and compute_kind build the request, and auto_decision
 * then takes it together with the configured policy and either answers or returns nothing, which
 * means ask. The always_supported flag that effect_of sets travels inside the plugin request and
 * later fixes how long an automatic grant lasts. Nothing is kept between calls.
 */
#include "plugins/policy.h"

#include <cmath>
#include <limits>

#include "core/error.h"

namespace orvex::plugins::policy {

namespace {

using approvals::ApprovalDecision;
using approvals::ApprovalScope;

// What an action does, in the user's words, and whether its approval may be remembered. The text
// is a view of a string literal, so it stays valid after effect_of returns.
struct Effect {
  std::string_view text;
  bool always_supported;
};

// Matches action names exactly. Only "stop" depends on the run count: with 0 active runs it is an
// idle stop that may be remembered, with 2 it gets the warning text and false. An unknown action
// is not refused here; it gets the general text and is not rememberable.
Effect effect_of(std::string_view action, std::uint32_t active_runs) {
  if (action == "enable") return {"Enable Optimizers navigation and new-session MCP advertisement", true};
  if (action == "disable") {
    return {"Disable Optimizers navigation and new-session MCP advertisement; running service is left unchanged", true};
  }
  if (action == "install" || action == "update") {
    return {"Download, verify, and materialize an offline-startable optimizer distribution", true};
  }
  if (action == "start") return {"Start the installed optimizer service", true};
  if (action == "stop") {
    if (active_runs == 0) return {"Stop the idle optimizer service; retain runs and visuals", true};
    return {"Stop the optimizer service while jobs are active; product safety may refuse", false};
  }
  if (action == "remove") return {"Remove the installed optimizer runtime; retained runs and visuals are kept", false};
  return {"Mutate the Optimizers product plugin", false};
}

constexpr std::string_view kCraftaxRecipe = "gepa.craftax.smoke.v1";

// Whether the policies that ask only for risky requests may grant `kind` by themselves.
bool safe_without_asking(const approvals::ApprovalKind& kind, std::uint32_t active_runs) {
  // A service start or stop passes only with no active runs, whereas enabling and disabling a
  // plugin below pass at any count, since they leave a running service alone. Install, update,
  // remove and paid compute fall through to false.
  if (const auto* sidecar = kind.as<approvals::SidecarLifecycle>()) {
    return active_runs == 0 && (sidecar->action == "start" || sidecar->action == "stop");
  }
  if (const auto* plugin = kind.as<approvals::PluginLifecycle>()) {
    if (plugin->action == "enable" || plugin->action == "disable") return true;
    return active_runs == 0 && (plugin->action == "start" || plugin->action == "stop");
  }
  return false;
}

// The shape of a grant, once the policy has settled that there is one. Paid compute gets exactly
// the cap it asked for, a plugin action lasts for the session only if it is marked
// always_supported, and a kind not named here is granted once.
ApprovalDecision automatic_decision(const approvals::ApprovalKind& kind) {
  if (const auto* compute = kind.as<approvals::PaidCompute>()) return ApprovalDecision::approve_with_cap(compute->requested_cap);
  if (const auto* plugin = kind.as<approvals::PluginLifecycle>()) {
    return ApprovalDecision::approve(plugin->always_supported ? ApprovalScope::session : ApprovalScope::once);
  }
  if (kind.as<approvals::SidecarLifecycle>()) return ApprovalDecision::approve(ApprovalScope::session);
  return ApprovalDecision::approve(ApprovalScope::once);
}

}  // namespace

approvals::ApprovalKind plugin_kind(std::string_view action, const CatalogEntry& entry, std::uint32_t active_runs,
                                    std::optional<std::string> digest, std::string retention) {
  Effect effect = effect_of(action, active_runs);
  approvals::PluginLifecycle kind;
  kind.plugin_id = entry.plugin_id;
  kind.action = std::string(action);
  kind.version = entry.version;
  kind.publisher = entry.publisher;
  kind.digest = std::move(digest);
  // Only these two actions download anything, so for the others the size and host stay unset.
  if (action == "install" || action == "update") {
    kind.download_size_bytes = entry.download_size_bytes;
    kind.network_host = entry.package_index;
  }
  kind.service_effect = std::string(effect.text);
  kind.active_runs = active_runs;
  kind.retention = std::move(retention);
  kind.always_supported = effect.always_supported;
  return kind;
}

// A recipe other than the craftax one is described with the banking77 dataset and evaluator. The
// estimate and the cap carry the same amount: a max_cost_usd of 1.5 gives 1,500,000 micro-dollars
// in both.
approvals::ApprovalKind compute_kind(std::string recipe_id, std::string preparation_digest,
                                     std::uint64_t max_rollouts, std::string proposer_model,
                                     std::uint64_t timeout_seconds, double max_cost_usd) {
  const bool craftax = recipe_id == kCraftaxRecipe;
  const std::uint64_t micros = usd_to_micros(max_cost_usd);
  approvals::PaidCompute kind;
  kind.operation = recipe_id;
  // Copies the digest into the parameters, so this must come before the move into
  // preparation_digest further down.
  kind.parameters = {{"preparationDigest", preparation_digest}, {"recipeId", recipe_id}};
  kind.estimated_cost_usd_micros = micros;
  kind.requested_cap = approvals::PaidComputeCap{micros, max_rollouts};
  kind.requesting_agent = "agent";
  kind.recipe_id = recipe_id;
  kind.dataset = craftax ? "craftax" : "banking77";
  kind.proposer_model = std::move(proposer_model);
  kind.evaluator_model = craftax ? "craftax_gpt_4_1_nano" : "banking77_candidate";
  kind.timeout_seconds = timeout_seconds;
  kind.credential_names = {"OPENAI_API_KEY"};
  kind.preparation_digest = std::move(preparation_digest);
  return kind;
}

// The range is checked before the cast because converting a NaN, negative or too large double to
// an unsigned integer is undefined. For example 2.5 becomes 2,500,000, -1 becomes 0 and positive
// infinity the largest value.
std::uint64_t usd_to_micros(double usd) {
  double micros = std::round(usd * 1'000'000.0);  // halves away from zero
  if (std::isnan(micros) || micros <= 0.0) return 0;
  // 2^64 as a double; anything at or above it saturates.
  if (micros >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(micros);
}

// An empty result means the user must be asked, not that the request is denied. "never" grants
// even paid compute, within its requested cap. A misspelled policy throws instead of falling back
// to one of the others.
std::optional<approvals::ApprovalDecision> auto_decision(std::string_view policy, const approvals::ApprovalKind& kind,
                                                         std::uint32_t active_runs) {
  if (policy == "never") return automatic_decision(kind);
  if (policy == "on-request") {
    if (safe_without_asking(kind, active_runs)) return automatic_decision(kind);
    return std::nullopt;
  }
  if (policy == "untrusted") return std::nullopt;
  throw Error("unsupported approval policy `" + std::string(policy) + "`");
}

}  // namespace orvex::plugins::policy
