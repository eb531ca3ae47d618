/*
 * Splits a paid run into a preparation and a start, which meet only through the stored run and its
 * files. The preparation fingerprints the record and then adds a few summary members; verification
 * removes those members from a copy and takes the fingerprint again. The approval built from the
 * prepared run carries its recipe id and digest, and the start compares both with the grant behind
 * the receipt. The start makes its checks first, then claims the run, and from the claim on any
 * failure undoes the claim and the use of the receipt.
 */
#include "optimizers/recipes/prepared.h"

#include <algorithm>

#include "approvals/broker.h"
#include "core/digest.h"
#include "core/error.h"
#include "core/text.h"
#include "optimizers/manager/manager.h"
#include "optimizers/manager/pins.h"
#include "optimizers/recipes/catalog.h"
#include "optimizers/recipes/config.h"
#include "optimizers/recipes/events.h"
#include "optimizers/recipes/prepare.h"
#include "optimizers/recipes/worker.h"
#include "optimizers/runs/families.h"
#include "optimizers/runs/recipe_start.h"
#include "plugins/policy.h"
#include "plugins/records.h"

namespace orvex::optimizers::recipes {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A service without a manager and one with a manager of another type end in the same "not
// installed" error. The shared pointer keeps the manager alive while the caller works with it.
std::shared_ptr<manager::OptimizerManager> manager_of(const OptimizerService& service) {
  auto manager = std::dynamic_pointer_cast<manager::OptimizerManager>(service.manager());
  if (!manager) throw plugins::plugin_not_ready_error({"not_installed", "install"});
  return manager;
}

// The pointer leads into run.summary, so it holds only while that run exists and its summary is
// not changed or replaced.
const json* summary_member(const OptimizerRunRecord& run, const char* key) {
  if (!run.summary.is_object()) return nullptr;
  auto found = run.summary.find(key);
  return found == run.summary.end() ? nullptr : &*found;
}

// A missing member and one that is not a string look the same: a recipeId of 7 gives nullopt, and
// callers report it as omitted.
std::optional<std::string> summary_text(const OptimizerRunRecord& run, const char* key) {
  const json* value = summary_member(run, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// The same four ids stand in the family's "starts" callback; a new recipe has to be added to both
// to be prepared here and started there.
bool is_product_recipe(std::string_view id) {
  return id == kBanking77Smoke || id == kBanking77Luna || id == kBanking77Sol || id == kCraftaxSmoke;
}

}  // namespace

PreparedStart prepare(const OptimizerService& service, const OptimizerRecipeRunRequest& request) {
  if (!is_product_recipe(request.recipe_id)) {
    throw Error("prepare is only implemented for bounded product-owned GEPA recipes; got " + request.recipe_id);
  }
  profile_for_recipe(request.recipe_id);
  // The manager and its plugin are checked before anything is made, so a runtime that is not ready
  // leaves no folder or record behind.
  auto manager = manager_of(service);
  manager::require_plugin_ready(*manager);
  PreparedRecipeRun prepared = materialize_prepared_run(service, request, "waiting_for_viewer", manager_pin(service));
  OptimizerRunRecord record = std::move(prepared.record);
  // The digest covers the configuration file as written here, so a start can tell that the
  // process would run exactly what was prepared.
  if (!record.summary.is_object()) record.summary = json::object();
  // Set before the preparation digest is taken, so that digest covers the configuration's digest
  // too.
  record.summary["recipeConfigDigest"] = sha256_file_prefixed(prepared.config_file);
  const std::string digest = preparation_digest(record);
  json summary = record.summary;
  // Every summary member added from here on must be listed in kAddedAfterDigest. One that is not
  // would still be in the summary when verify_prepared takes the digest again, and the run would
  // be refused as changed.
  summary["preparationDigest"] = digest;
  summary["waitingForViewer"] = true;
  const json capabilities = manager->advertised_capabilities();
  if (!capabilities.is_object() || !capabilities.contains("digest")) {
    throw Error(
        "optimizer capabilities are not proven; the sidecar must complete a capability handshake before a run is "
        "prepared");
  }
  // Left out of the preparation digest and compared on its own at the start, so a changed runtime
  // gets its own message.
  summary["capabilitiesDigest"] = capabilities["digest"];
  record.summary = std::move(summary);
  record.status = "waiting_for_viewer";
  // Until this write the stored run has no preparation digest, so a run whose preparation failed
  // above cannot be started: prepared_digest refuses it.
  OptimizerRunRecord stored = service.persist_run(std::move(record));
  // Read back from the stored run, because that is the value the start compares with.
  std::optional<std::string> stored_digest = summary_text(stored, "preparationDigest");
  return PreparedStart{RunOutcome{std::move(stored), std::move(prepared.event)}, std::move(stored_digest)};
}

approvals::ApprovalKind prepared_compute_kind(const OptimizerRunRecord& run, const std::string& preparation_digest) {
  // A run without a recipe id is described as the Banking77 smoke recipe here; verify_prepared
  // refuses such a run.
  const std::string recipe_id = summary_text(run, "recipeId").value_or(std::string(kBanking77Smoke));
  const json* limits = summary_member(run, "limits");
  const json* cost = limits && limits->is_object() && limits->contains("maxCostUsd") ? &(*limits)["maxCostUsd"] : nullptr;
  if (cost == nullptr || !cost->is_number()) throw Error("prepared optimizer run omitted maxCostUsd");
  const json* rollouts =
      limits && limits->is_object() && limits->contains("maxTotalRollouts") ? &(*limits)["maxTotalRollouts"] : nullptr;
  // A count built from a signed int is an integer but not unsigned, so both forms are accepted: 40
  // passes either way, while 40.0 and -1 are refused. Without the sign check, -1 would be read
  // below as 18446744073709551615 rollouts.
  if (rollouts == nullptr || !(rollouts->is_number_unsigned() ||
                               (rollouts->is_number_integer() && rollouts->get<std::int64_t>() >= 0))) {
    throw Error("prepared optimizer run omitted maxTotalRollouts");
  }
  std::optional<std::string> proposer = summary_text(run, "proposerModel");
  if (!proposer) throw Error("prepared optimizer run omitted proposerModel");
  return plugins::policy::compute_kind(recipe_id, preparation_digest, rollouts->get<std::uint64_t>(), *proposer, 300,
                                       cost->get<double>());
}

namespace {

// The summary members a prepared run gains after its digest was taken: the digest itself and
// what prepare and the live visual add.
constexpr const char* kAddedAfterDigest[] = {"preparationDigest", "waitingForViewer", "capabilitiesDigest",
                                             "visualReadyReceipt"};

// Shared by the check of the grant and by its use, so a receipt used up by someone else between
// the two gets the same answer as one that never fitted.
const std::string kReceiptRequired = "compute approval receipt is required before starting paid compute";

// The run's preparation digest, which the one given must match.
std::string prepared_digest(const OptimizerRunRecord& run, const std::optional<std::string>& preparation_digest) {
  const std::optional<std::string> stored_digest = summary_text(run, "preparationDigest");
  if (!stored_digest) {
    throw Error("optimizer run `" + run.id + "` was not prepared by a recipe preparation; refusing to start paid compute");
  }
  // Both sides are optionals, so a caller that gives no digest is refused as a mismatch.
  if (preparation_digest != stored_digest) throw Error("preparation digest mismatch; refusing to start paid compute");
  return *stored_digest;
}

}  // namespace

fs::path verify_prepared(const OptimizerRunRecord& run, const std::optional<std::string>& preparation_digest) {
  const std::string stored_digest = prepared_digest(run, preparation_digest);
  // The digest is taken again from the run as stored: nothing of what was prepared (its recipe,
  // limits, folder, configuration digest) may have changed since.
  OptimizerRunRecord prepared = run;
  // Erased from the copy, so the caller's run stays whole. A key that is absent, such as the
  // visual's receipt before the viewer has reported, is simply skipped. The summary is known to be
  // an object, as the digest was just read from it.
  for (const char* key : kAddedAfterDigest) prepared.summary.erase(key);
  if (recipes::preparation_digest(prepared) != stored_digest) {
    throw Error("prepared optimizer run changed since prepare; refusing to start paid compute");
  }
  const std::optional<std::string> recipe_id = summary_text(run, "recipeId");
  if (!recipe_id) throw Error("prepared run omitted recipeId");
  profile_for_recipe(*recipe_id);
  // The root is looked up now, not taken from the record. If the run was prepared in /a/runs/r1
  // and the cookbook is now /b/banking77, the folder expected below is /b/runs/r1 and the run is
  // refused.
  const fs::path cookbook = *recipe_id == kCraftaxSmoke ? craftax_cookbook_root() : banking77_cookbook_root();
  const std::optional<std::string> directory = summary_text(run, "runDirectory");
  if (!directory) throw Error("prepared run omitted runDirectory");
  // Prepare makes the run's folder in the cookbook's runs folder, under the run's own id.
  if (fs::path(*directory) != cookbook.parent_path() / "runs" / run.id) {
    throw Error("prepared run's folder is not the one its preparation made; refusing to start paid compute");
  }
  const fs::path config = fs::path(*directory) / "forgeway.recipe.toml";
  std::error_code error;
  // With the error code, a file that cannot be examined counts as missing instead of throwing a
  // filesystem error.
  if (!fs::is_regular_file(config, error)) throw Error("prepared run is missing its recipe config");
  const std::optional<std::string> config_digest = summary_text(run, "recipeConfigDigest");
  if (!config_digest) {
    // Earlier versions did not record the configuration's digest: nothing says the file is the
    // one they prepared.
    throw Error("prepared run `" + run.id +
                "` was prepared by an earlier version of Orvex and must be prepared again; refusing to start paid "
                "compute");
  }
  if (*config_digest != sha256_file_prefixed(config)) {
    throw Error("prepared run's recipe config changed since prepare; refusing to start paid compute");
  }
  return cookbook;
}

void check_prepared_start(const OptimizerService& service, const OptimizerRunRecord& run,
                          const std::optional<std::string>& preparation_digest) {
  // The returned folder is dropped; only the refusals matter here. start_prepared verifies again,
  // because files and record can change while the approval is pending.
  verify_prepared(run, preparation_digest);
  (void)resolve_secret("OPENAI_API_KEY");
  manager::require_plugin_ready(*manager_of(service));
}

OptimizerRunRecord start_prepared(const OptimizerService& service, approvals::ApprovalBroker* broker,
                                  const std::string& run_id, const std::optional<std::string>& preparation_digest,
                                  const std::optional<std::string>& approval_receipt) {
  OptimizerRunRecord run = service.get_run(run_id);
  // The digest alone is compared first, as it needs only the record; the full verification, which
  // reads the configuration file, follows once the receipt fits.
  prepared_digest(run, preparation_digest);
  if (summary_member(run, "visualReadyReceipt") == nullptr) {
    throw Error("visual readiness receipt is required before starting paid compute");
  }
  // The receipt must be a paid-compute grant made for exactly this preparation. It is used up
  // only once the run is claimed below, and given back when the start fails after that.
  const std::string receipt(trim(approval_receipt.value_or("")));
  std::optional<approvals::ApprovalGrant> grant;
  // Only looks the grant up. A blank receipt is empty after trimming and is not looked up, and a
  // null broker leaves no grant, so both end in the refusal below.
  if (!receipt.empty() && broker != nullptr) grant = broker->find_unused_grant(receipt);
  // Points into the grant held above, which must therefore stay unchanged until the requested cap
  // is read from it after the claim.
  const approvals::PaidCompute* compute = grant ? grant->kind.as<approvals::PaidCompute>() : nullptr;
  // The null test comes first, so the grant is read only when there is one. A grant without a
  // preparation digest counts as "", which does not equal the digest the run is known to have.
  if (compute == nullptr || grant->decision.type == approvals::ApprovalDecision::Type::reject ||
      compute->recipe_id != summary_text(run, "recipeId") ||
      compute->preparation_digest.value_or("") != summary_text(run, "preparationDigest").value_or("")) {
    throw Error(kReceiptRequired);
  }
  const fs::path cookbook = verify_prepared(run, preparation_digest);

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
  // Both members can be read without a test, since verify_prepared has thrown if either was
  // missing.
  const std::string recipe_id = *summary_text(run, "recipeId");
  const fs::path directory = *summary_text(run, "runDirectory");
  const fs::path config = directory / "forgeway.recipe.toml";

  // Check and claim in one step: the switch is registered only when no start holds the run, so
  // of two starts at once exactly one goes on.
  auto [sender, receiver] = make_cancel_switch();
  // This refusal stands outside the try block on purpose of order: the claim belongs to another
  // start, and the handler below would take it away.
  if (!service.claim_local_recipe(run_id, std::move(sender))) {
    throw Error("optimizer run `" + run_id + "` already has a running worker");
  }
  bool consumed = false;
  try {
    // Read again under the claim, because another start may have run and ended between the first
    // read and the claim; its status then no longer allows a start.
    run = service.get_run(run_id);
    if (run.status != "queued" && run.status != "waiting_for_viewer") {
      throw Error("optimizer run `" + run_id + "` is not prepared for start (status " + run.status + ")");
    }
    const std::vector<std::string> active = manager->active_gepa_run_ids();
    if (std::find(active.begin(), active.end(), run_id) != active.end()) {
      throw Error("optimizer run `" + run_id + "` already has a running worker");
    }
    // The grant was unused when looked up, but can have been used since, so the result decides.
    // The broker is not null here, as a grant was found through it.
    if (!broker->consume_grant(receipt, "paid_compute")) throw Error(kReceiptRequired);
    consumed = true;

    // The run is held to what the user allowed: the prepared limits, the cap asked, and a lower
    // cap granted, whichever is least, written into the configuration the process reads.
    const json* limits = summary_member(run, "limits");
    const approvals::PaidComputeCap prepared_cap = limits_paid_compute_cap(limits ? *limits : json());
    // With a prepared limit of 5, a requested cap of 4 and a granted cap of 3, this gives 4 and
    // the next step 3; a plain approval stays at 4.
    approvals::PaidComputeCap allowed = allowed_cap(prepared_cap, compute->requested_cap);
    if (grant->decision.type == approvals::ApprovalDecision::Type::approve_with_cap) {
      allowed = allowed_cap(allowed, grant->decision.cap);
    }
    // The file is rewritten only when the cap is really lower. This has to come after
    // verify_prepared, since a rewritten file no longer has the digest recorded at preparation.
    if (lowers_cap(prepared_cap, allowed)) hold_config_to_cap(config, allowed, recipe_id == kCraftaxSmoke);

    OptimizerService writer(service);
    append_status_event(writer, run_id, "optimizer.run.queued", "queued");
    // Records the cap that was worked out above, not the one requested, so the record agrees with
    // what the configuration was held to.
    service.record_paid_compute_approval(run_id, paid_compute_approval_record(PaidComputeGrant{receipt, allowed}));
    // A worker that cannot start (the application is stopping) leaves the run queued, the
    // receipt unused.
    spawn_recipe_worker(writer, run_id, cookbook, config, directory, manager, std::move(receiver));
  } catch (...) {
    // Given back only if this start used it up; a receipt consumed by another start is not this
    // one's to release. The claim was made before the try block, so it is given up in every case.
    if (consumed) broker->release_grant(receipt);
    service.unregister_local_recipe(run_id);
    throw;
  }
  // Outside the try block: the worker has been spawned, so a failed read here must not release its
  // claim or receipt.
  return service.get_run(run_id);
}

}  // namespace orvex::optimizers::recipes
