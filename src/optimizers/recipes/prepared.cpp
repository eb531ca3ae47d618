#include "optimizers/recipes/prepared.h"

#include <algorithm>

#include "approvals/broker.h"
#include "core/error.h"
#include "core/text.h"
#include "optimizers/families.h"
#include "optimizers/manager/manager.h"
#include "optimizers/manager/pins.h"
#include "optimizers/recipes/catalog.h"
#include "optimizers/recipes/config.h"
#include "optimizers/recipes/events.h"
#include "optimizers/recipes/prepare.h"
#include "optimizers/recipes/worker.h"
#include "plugins/policy.h"
#include "plugins/records.h"

namespace orvex::optimizers::recipes {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::shared_ptr<manager::OptimizerManager> manager_of(const OptimizerService& service) {
  auto manager = std::dynamic_pointer_cast<manager::OptimizerManager>(service.manager());
  if (!manager) throw plugins::plugin_not_ready_error({"not_installed", "install"});
  return manager;
}

const json* summary_member(const OptimizerRunRecord& run, const char* key) {
  if (!run.summary.is_object()) return nullptr;
  auto found = run.summary.find(key);
  return found == run.summary.end() ? nullptr : &*found;
}

std::optional<std::string> summary_text(const OptimizerRunRecord& run, const char* key) {
  const json* value = summary_member(run, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

bool is_product_recipe(std::string_view id) {
  return id == kBanking77Smoke || id == kBanking77Luna || id == kBanking77Sol || id == kCraftaxSmoke;
}

}  // namespace

PreparedStart prepare(const OptimizerService& service, const OptimizerRecipeRunRequest& request) {
  if (!is_product_recipe(request.recipe_id)) {
    throw Error("prepare is only implemented for bounded product-owned GEPA recipes; got " + request.recipe_id);
  }
  profile_for_recipe(request.recipe_id);
  auto manager = manager_of(service);
  manager::require_plugin_ready(*manager);
  PreparedRecipeRun prepared = materialize_prepared_run(service, request, "waiting_for_viewer", manager_pin(service));
  OptimizerRunRecord record = std::move(prepared.record);
  const std::string digest = preparation_digest(record);
  json summary = record.summary.is_object() ? record.summary : json::object();
  summary["preparationDigest"] = digest;
  summary["waitingForViewer"] = true;
  const json capabilities = manager->advertised_capabilities();
  if (!capabilities.is_object() || !capabilities.contains("digest")) {
    throw Error(
        "optimizer capabilities are not proven; the sidecar must complete a capability handshake before a run is "
        "prepared");
  }
  summary["capabilitiesDigest"] = capabilities["digest"];
  record.summary = std::move(summary);
  record.status = "waiting_for_viewer";
  OptimizerRunRecord stored = service.persist_run(std::move(record));
  std::optional<std::string> stored_digest = summary_text(stored, "preparationDigest");
  return PreparedStart{RunOutcome{std::move(stored), std::move(prepared.event)}, std::move(stored_digest)};
}

approvals::ApprovalKind prepared_compute_kind(const OptimizerRunRecord& run, const std::string& preparation_digest) {
  const std::string recipe_id = summary_text(run, "recipeId").value_or(std::string(kBanking77Smoke));
  const json* limits = summary_member(run, "limits");
  const json* cost = limits && limits->is_object() && limits->contains("maxCostUsd") ? &(*limits)["maxCostUsd"] : nullptr;
  if (cost == nullptr || !cost->is_number()) throw Error("prepared optimizer run omitted maxCostUsd");
  const json* rollouts =
      limits && limits->is_object() && limits->contains("maxTotalRollouts") ? &(*limits)["maxTotalRollouts"] : nullptr;
  if (rollouts == nullptr || !(rollouts->is_number_unsigned() ||
                               (rollouts->is_number_integer() && rollouts->get<std::int64_t>() >= 0))) {
    throw Error("prepared optimizer run omitted maxTotalRollouts");
  }
  std::optional<std::string> proposer = summary_text(run, "proposerModel");
  if (!proposer) throw Error("prepared optimizer run omitted proposerModel");
  return plugins::policy::compute_kind(recipe_id, preparation_digest, rollouts->get<std::uint64_t>(), *proposer, 300,
                                       cost->get<double>());
}

OptimizerRunRecord start_prepared(const OptimizerService& service, approvals::ApprovalBroker* broker,
                                  const std::string& run_id, const std::optional<std::string>& preparation_digest,
                                  const std::optional<std::string>& approval_receipt) {
  OptimizerRunRecord run = service.get_run(run_id);
  const std::optional<std::string> stored_digest = summary_text(run, "preparationDigest");
  if (stored_digest && preparation_digest != stored_digest) {
    throw Error("preparation digest mismatch; refusing to start paid compute");
  }
  if (summary_member(run, "visualReadyReceipt") == nullptr) {
    throw Error("visual readiness receipt is required before starting paid compute");
  }
  // The receipt must be an unused paid-compute grant made for exactly this preparation; this
  // start uses it up, so a receipt never starts two runs.
  const std::string receipt(trim(approval_receipt.value_or("")));
  const std::string receipt_required = "compute approval receipt is required before starting paid compute";
  bool receipt_ok = false;
  if (!receipt.empty() && broker != nullptr) {
    if (std::optional<approvals::ApprovalGrant> grant = broker->find_grant(receipt)) {
      const approvals::PaidCompute* compute = grant->kind.as<approvals::PaidCompute>();
      receipt_ok = grant->decision.type != approvals::ApprovalDecision::Type::reject && compute != nullptr &&
                   compute->recipe_id == summary_text(run, "recipeId") &&
                   compute->preparation_digest.value_or("") == stored_digest.value_or("") &&
                   broker->consume_grant(receipt, "paid_compute").has_value();
    }
  }
  if (!receipt_ok) throw Error(receipt_required);

  auto manager = manager_of(service);
  const json capabilities = manager->advertised_capabilities();
  const std::optional<std::string> prepared_capabilities = summary_text(run, "capabilitiesDigest");
  if (!prepared_capabilities) {
    throw Error(
        "run was prepared without a proven optimizer capability digest; re-prepare it against a started sidecar "
        "before starting paid compute");
  }
  const json* current = capabilities.is_object() && capabilities.contains("digest") ? &capabilities["digest"] : nullptr;
  if (current == nullptr || !current->is_string()) {
    throw Error(
        "optimizer capabilities are not proven; the sidecar must complete a capability handshake before starting "
        "paid compute");
  }
  if (*current != *prepared_capabilities) throw Error("optimizer capability digest changed since prepare; refusing to start");
  require_advertised_algorithm(capabilities, run.algorithm_id);
  manager::require_plugin_ready(*manager);

  run = service.get_run(run_id);
  if (run.status != "queued" && run.status != "waiting_for_viewer") {
    throw Error("optimizer run `" + run_id + "` is not prepared for start (status " + run.status + ")");
  }
  const std::vector<std::string> active = manager->active_gepa_run_ids();
  if (std::find(active.begin(), active.end(), run_id) != active.end()) {
    throw Error("optimizer run `" + run_id + "` already has a running worker");
  }
  const std::optional<std::string> recipe_id = summary_text(run, "recipeId");
  if (!recipe_id) throw Error("prepared run omitted recipeId");
  profile_for_recipe(*recipe_id);
  const fs::path cookbook = *recipe_id == kCraftaxSmoke ? craftax_cookbook_root() : banking77_cookbook_root();
  const std::optional<std::string> directory = summary_text(run, "runDirectory");
  if (!directory) throw Error("prepared run omitted runDirectory");
  const fs::path config = fs::path(*directory) / "forgeway.recipe.toml";
  std::error_code error;
  if (!fs::is_regular_file(config, error)) throw Error("prepared run is missing its recipe config");

  OptimizerService writer(service);
  append_status_event(writer, run_id, "optimizer.run.queued", "queued");
  auto [sender, receiver] = make_cancel_switch();
  service.register_local_recipe(run_id, std::move(sender));
  spawn_recipe_worker(writer, run_id, cookbook, config, *directory, manager, std::move(receiver));
  return service.get_run(run_id);
}

}  // namespace orvex::optimizers::recipes
