/*
 * Takes a page's request for an optimizer recipe through to a stored run. The catalog entry is
 * found first, and then the recipe's family, or a default built from the entry's limits, says
 * which cap and credentials to ask for. The approval broker is asked for each in turn, and the cap
 * that comes back with the grant bounds the family's start and is written into the run afterwards.
 * A refusal is an exception, so the order of these steps is what keeps a refused start from
 * leaving a run behind. Cloud runs share the paid-compute step through a callable bound to their
 * session.
 */
#include "optimizers/runs/recipe_start.h"

#include <cmath>
#include <limits>

#include "approvals/broker.h"
#include "core/error.h"
#include "core/text.h"
#include "optimizers/runs/recipe_credentials.h"
#include "optimizers/runs/service.h"
#include "optimizers/runs/store.h"

namespace orvex::optimizers {

using nlohmann::json;

namespace {

// Gives JSON null for a member that is absent or not a string, so the result can go straight into
// a document or be compared with a string without a type check.
json optional_text(const json& entry, const char* key) {
  auto found = entry.find(key);
  if (found == entry.end() || !found->is_string()) return nullptr;
  return *found;
}

}  // namespace

bool is_fixture_recipe(std::string_view recipe_id) {
  return recipe_id == "sft.hosted.fixture.v1" || recipe_id == "eval.fixture.policy-smoke.v1";
}

std::uint64_t usd_to_micros(double usd) {
  // Infinity is stopped here too, so it gives 0 and not the saturated maximum below.
  if (!std::isfinite(usd) || usd <= 0) return 0;
  const double micros = std::round(usd * 1'000'000.0);  // halves away from zero
  // As a double this literal is 2^64, one above the largest uint64, so the comparison catches
  // every value the cast below could not represent; such a cast would be undefined behaviour.
  if (micros >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(micros);
}

approvals::PaidComputeCap limits_paid_compute_cap(const json& limits) {
  approvals::PaidComputeCap cap;
  if (!limits.is_object()) return cap;
  auto cost = limits.find("maxCostUsd");
  // The fallback depends on absence alone: a "maxCostUsd" that is present but null or a string
  // leaves the cost unset, even beside a valid "costCeilingUsd".
  if (cost == limits.end()) cost = limits.find("costCeilingUsd");
  if (cost != limits.end() && cost->is_number()) {
    const double usd = cost->get<double>();
    // A tiny positive cost can still round to nothing: 0.0000004 dollars is 0.4 micro-dollars and
    // is stored as 0, which is_enforceable counts as no bound.
    if (std::isfinite(usd) && usd > 0) cap.max_cost_usd_micros = usd_to_micros(usd);
  }
  // The first name holding a non-negative integer ends the search, even when it holds 0. A
  // negative number, a fraction or a string passes the turn on: {"maxTotalRollouts": -1,
  // "maxSearchRollouts": 20} gives 20.
  for (const char* key : {"maxTotalRollouts", "maxTotalEnvironmentRollouts", "maxSearchRollouts"}) {
    auto found = limits.find(key);
    if (found == limits.end()) continue;
    if (found->is_number_unsigned()) {
      cap.max_rollouts = found->get<std::uint64_t>();
      break;
    }
    // Parsed JSON holds non-negative integers as unsigned, but a value built in code from a signed
    // int is kept as signed, so that form is accepted here after its sign is checked.
    if (found->is_number_integer() && found->get<std::int64_t>() >= 0) {
      cap.max_rollouts = static_cast<std::uint64_t>(found->get<std::int64_t>());
      break;
    }
  }
  return cap;
}

bool is_enforceable(const approvals::PaidComputeCap& cap) {
  // An absent bound and a bound of 0 count the same, and one non-zero bound of either sort is
  // enough.
  return cap.max_cost_usd_micros.value_or(0) != 0 || cap.max_rollouts.value_or(0) != 0;
}

RecipeApprovalRequest limits_approval_request(const json& entry, std::string_view recipe_id) {
  if (optional_text(entry, "algorithmId") == "eval") throw Error("local evaluation recipes are not part of this build");
  json limits = json::object();
  // An entry without "limits" keeps the empty object and so yields an empty cap, which
  // authorize_optimizer_recipe_start refuses later.
  if (auto found = entry.find("limits"); found != entry.end()) limits = *found;
  RecipeApprovalRequest asked;
  asked.cap = limits_paid_compute_cap(limits);
  asked.credential_names = optimizer_recipe_credentials(recipe_id);
  return asked;
}

std::optional<std::string> trimmed_session(const std::optional<std::string>& session_ref) {
  if (!session_ref) return std::nullopt;
  // The trimmed text is copied into a string of its own, so the result does not depend on the
  // caller's reference.
  std::string text(trim(*session_ref));
  if (text.empty()) return std::nullopt;
  return text;
}

std::string requesting_agent(const std::optional<std::string>& session) {
  return session ? "Agent session " + *session : "Forgeway operator";
}

PaidComputeGrant authorize_paid_compute(session::PageEmitter& page, approvals::ApprovalBroker& broker,
                                        const approvals::PaidCompute& asked,
                                        const std::optional<std::string>& session) {
  // Waits for the user's decision; a refusal leaves as an exception. Until a capped approval is
  // found below, the grant carries the cap exactly as requested.
  PaidComputeGrant grant{broker.authorize_host(page, approvals::ApprovalKind(asked), session), asked.requested_cap};
  // A user who approved a lower cap bounds the run by it; a grant never raises what was asked.
  if (std::optional<approvals::ApprovalGrant> found = broker.find_grant(grant.approval_id)) {
    if (found->decision.type == approvals::ApprovalDecision::Type::approve_with_cap) {
      grant.cap = allowed_cap(asked.requested_cap, found->decision.cap);
    }
  }
  return grant;
}

std::function<PaidComputeGrant(const approvals::PaidCompute&)> session_paid_compute_approver(
    session::PageEmitter& page, approvals::ApprovalBroker* broker, const std::optional<std::string>& session_ref) {
  // The page and the broker are captured by reference and pointer, so both must outlive the
  // returned function, while the session is trimmed and copied now. The two refusals below come
  // when the function is called, not when it is made.
  return [&page, broker, session = trimmed_session(session_ref)](const approvals::PaidCompute& asked) {
    if (!session) throw Error("cloud optimizer runs need the session whose conversation approves their paid compute");
    if (broker == nullptr) throw Error("cloud optimizer runs need the approval broker to ask for paid compute");
    return authorize_paid_compute(page, *broker, asked, session);
  };
}

PaidComputeGrant authorize_optimizer_recipe_start(session::PageEmitter& page, approvals::ApprovalBroker& broker,
                                                  const json& entry, const OptimizerRecipeRunRequest& request,
                                                  const RecipeApprovalRequest& asked) {
  const std::string& recipe_id = request.recipe_id;
  const std::optional<std::string> session = trimmed_session(request.session_ref);
  json limits = json::object();
  if (auto found = entry.find("limits"); found != entry.end()) limits = *found;

  const approvals::PaidComputeCap& cap = asked.cap;
  // Checked ahead of the first broker call, so the user is not asked to approve spending that has
  // no bound.
  if (!is_enforceable(cap)) {
    throw Error("optimizer recipe `" + recipe_id + "` does not declare an enforceable paid-compute cap");
  }

  approvals::PaidCompute compute;
  compute.operation = "optimizer.recipe.start";
  // The limits are shown as the catalog entry declares them, whereas the requested cap comes from
  // `asked`, which a family may have worked out differently.
  compute.parameters = json{{"recipeId", recipe_id},
                            {"algorithmId", optional_text(entry, "algorithmId")},
                            {"task", optional_text(entry, "task")},
                            {"limits", limits}};
  compute.estimated_cost_usd_micros = cap.max_cost_usd_micros;
  compute.requested_cap = cap;
  compute.requesting_agent = requesting_agent(session);
  compute.credential_names = asked.credential_names;
  compute.recipe_id = recipe_id;
  const PaidComputeGrant grant = authorize_paid_compute(page, broker, compute, session);

  // Credentials are asked in the order of the list, after paid compute. The caller starts the run
  // only once this returns, so a refusal at the last name still prevents the start.
  for (const std::string& name : asked.credential_names) {
    broker.authorize_host(
        page, approvals::ApprovalKind(approvals::CredentialAccess{name, "run bounded optimizer recipe " + recipe_id}),
        session);
  }
  return grant;
}

OptimizerRunRecord start_optimizer_recipe(session::PageEmitter& page, approvals::ApprovalBroker& broker,
                                          const OptimizerService& service, const storage::CommittedEvents& events,
                                          const OptimizerRecipeRunRequest& request) {
  std::optional<json> entry;
  for (json& candidate : service.list_recipes()) {
    auto id = candidate.find("id");
    if (id != candidate.end() && id->is_string() && *id == request.recipe_id) {
      // Moving out of the candidate is sound because the loop ends right after and the list is not
      // read again.
      entry = std::move(candidate);
      break;
    }
  }
  if (!entry) throw Error("unknown optimizer recipe: " + request.recipe_id);
  auto publish = [&](const RunOutcome& outcome) {
    if (outcome.event) events.send(*outcome.event);
  };
  // Fixture recipes leave before the availability check and the approvals, so their runs get no
  // "paidComputeApproval" record.
  if (is_fixture_recipe(request.recipe_id)) {
    RunOutcome started = service.start_recipe(request);
    publish(started);
    return started.run;
  }

  // What the catalog already knows cannot start is refused before any card; so is what the
  // family's own checks find missing.
  if (const json availability = optional_text(*entry, "availability"); availability.is_string() && availability != "available") {
    const json reason = optional_text(*entry, "availabilityReason");
    throw Error("optimizer recipe `" + request.recipe_id + "` is unavailable: " +
                (reason.is_string() ? reason.get<std::string>() : std::string("its prerequisites are missing")));
  }
  const RecipeApprovalRequest asked = service.recipe_approval_request(*entry, request);
  const PaidComputeGrant grant = authorize_optimizer_recipe_start(page, broker, *entry, request, asked);

  // A cap is handed on only when the user lowered it; otherwise the family starts without an
  // override.
  const std::optional<approvals::PaidComputeCap> lowered =
      lowers_cap(asked.cap, grant.cap) ? std::optional(grant.cap) : std::nullopt;
  RunOutcome started = service.start_recipe(request, lowered);
  // The creation event goes out before the approval is recorded, so the run returned below can
  // hold more than the one current at publication.
  publish(started);
  return service.record_paid_compute_approval(started.run.id, paid_compute_approval_record(grant));
}

}  // namespace orvex::optimizers

namespace orvex::optimizers {

RecipeApprovalRequest OptimizerService::recipe_approval_request(const nlohmann::json& entry,
                                                                const OptimizerRecipeRunRequest& request) const {
  // Holding the shared pointer keeps this table alive through the loop and the family's callback.
  std::shared_ptr<const RecipeFamilies> table = families();
  for (const RecipeFamily& family : *table) {
    if (!family.starts || !family.starts(request.recipe_id)) continue;
    if (family.approval_request) return family.approval_request(*this, entry, request);
    // The first family that claims the id decides. If it gives no approval request of its own, the
    // default below applies and later families are not consulted.
    break;
  }
  return limits_approval_request(entry, request.recipe_id);
}

OptimizerRunRecord OptimizerService::record_paid_compute_approval(const std::string& run_id,
                                                                  const nlohmann::json& approval) const {
  return database().run_transaction([&](storage::Connection& conn) {
    // The run is loaded again inside the transaction, so changes stored since the start are kept
    // and only this usage member is replaced.
    OptimizerRunRecord current = load_run(conn, run_id);
    if (!current.usage.extra.is_object()) current.usage.extra = nlohmann::json::object();
    current.usage.extra["paidComputeApproval"] = approval;
    upsert_run(conn, current);
    return current;
  });
}

}  // namespace orvex::optimizers
