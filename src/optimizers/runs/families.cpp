/*
 * Works out which paid-compute cap applies when a request meets a grant, turns a grant into its
 * JSON record, lists the algorithms on offer and checks an algorithm id against advertised
 * capabilities. Each cap bound is treated on its own, and an empty bound means no limit. The
 * functions keep no state; they work from their arguments alone and report a refused algorithm by
 * throwing Error.
 */
#include "optimizers/runs/families.h"

#include <algorithm>

#include "core/error.h"

namespace orvex::optimizers {

using nlohmann::json;

namespace {

using Bound = std::optional<std::uint64_t>;

// An empty bound yields to the other, so the result is empty only when both are.
Bound lower_bound_of(const Bound& a, const Bound& b) {
  if (a && b) return std::min(*a, *b);
  return a ? a : b;
}

// An allowed bound also tightens a request that set none; equal figures do not.
bool tighter(const Bound& asked, const Bound& allowed) { return allowed && (!asked || *allowed < *asked); }

}  // namespace

// Asked 5000000 micros with no rollout bound, granted 3000000 and 200, gives 3000000 and 200;
// lowers_cap of the asked cap against that result is then true.
approvals::PaidComputeCap allowed_cap(const approvals::PaidComputeCap& asked, const approvals::PaidComputeCap& granted) {
  return approvals::PaidComputeCap{lower_bound_of(asked.max_cost_usd_micros, granted.max_cost_usd_micros),
                                   lower_bound_of(asked.max_rollouts, granted.max_rollouts)};
}

bool lowers_cap(const approvals::PaidComputeCap& asked, const approvals::PaidComputeCap& allowed) {
  return tighter(asked.max_cost_usd_micros, allowed.max_cost_usd_micros) ||
         tighter(asked.max_rollouts, allowed.max_rollouts);
}

json paid_compute_approval_record(const PaidComputeGrant& grant) {
  const approvals::PaidComputeCap& cap = grant.cap;
  // Both keys are written even without a bound: null says unlimited, whereas 0 would be a real
  // bound.
  json limits{{"maxCostUsdMicros", cap.max_cost_usd_micros ? json(*cap.max_cost_usd_micros) : json(nullptr)},
              {"maxRollouts", cap.max_rollouts ? json(*cap.max_rollouts) : json(nullptr)}};
  return json{{"approvalId", grant.approval_id}, {"cap", std::move(limits)}, {"receiptViolation", false}};
}

json algorithm_list(const RecipeFamilies& families) {
  json list = json::array();
  list.push_back({{"id", "gepa"},
                  {"title", "GEPA"},
                  {"availability", "available"},
                  {"description", "Genetic-Pareto prompt optimization"}});
  list.push_back({{"id", "ro-ro"},
                  {"title", "VASK / Ro-Ro"},
                  {"availability", "available"},
                  {"description", "Hosted exploration with optional local slot binding"}});
  list.push_back({{"id", "sft"},
                  {"title", "SFT"},
                  {"availability", "available"},
                  {"description",
                   "Hosted fine-tuning through the public Optimizers SFT service, streamed live into optimizer.sft "
                   "visuals"}});
  // The first family with an algorithm_entry supplies the last element and ends the search, so
  // later families cannot add a second one.
  for (const RecipeFamily& family : families) {
    if (family.algorithm_entry) {
      list.push_back(family.algorithm_entry());
      return list;
    }
  }
  // Without the evaluation family the entry still names the algorithm, so the page can show
  // why it cannot be chosen.
  list.push_back({{"id", "eval"},
                  {"title", "Eval"},
                  {"source", "local"},
                  {"description", "Score staged policy candidates against a pinned evaluation container, locally"},
                  {"availability", "unavailable"},
                  {"availabilityReason", "local evaluation recipes are not part of this build"}});
  return list;
}

void require_advertised_algorithm(const json& capabilities, std::string_view id) {
  const json* algorithms = nullptr;
  if (capabilities.is_object()) {
    auto found = capabilities.find("algorithms");
    if (found != capabilities.end()) algorithms = &*found;
  }
  // A missing, non-array or empty list is refused here; a list holding no strings falls through to
  // the last error.
  if (algorithms == nullptr || !algorithms->is_array() || algorithms->empty()) {
    throw Error(
        "optimizer capabilities advertise no algorithms; the sidecar must complete a capability handshake before a "
        "run is opened");
  }
  // Without a dot, find gives npos and the prefix is the whole id. An advertised "sft" admits
  // "sft.a", but an advertised "sft.a" does not admit "sft".
  const std::string_view prefix = id.substr(0, id.find('.'));
  for (const json& element : *algorithms) {
    if (!element.is_string()) continue;
    const std::string& name = element.get_ref<const std::string&>();
    if (name == id || name == prefix) return;
  }
  throw Error("optimizer runtime does not advertise algorithm `" + std::string(id) + "`");
}

}  // namespace orvex::optimizers
