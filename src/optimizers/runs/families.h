// The recipe families (GEPA recipes, hosted exploration, local fine-tuning smoke, hosted
// fine-tuning, evaluation) as the optimizer service reaches them: one table whose rows, in the
// order their catalogs are joined, give a family's catalog entries, the recipe ids it starts
// and its start, the pause marker of its runs, its refresh reconciliation, the folders its runs
// keep their directories in, (the evaluation family) the algorithm list's evaluation entry, and
// (optionally) the approval a start of its recipes asks for. Each family fills its row; a table without rows lists no recipe and refuses every recipe id.
// The rows are immutable values, safe to call from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "approvals/approval_kind.h"
#include "optimizers/runs/models.h"

namespace orvex::optimizers {

class OptimizerService;
struct RunOutcome;

/// What a start of a family's recipe asks the user to approve, when the family decides it
/// itself instead of leaving it to the recipe's catalog limits: the paid-compute cap and the
/// credentials the run hands its processes (each asked for in turn).
struct RecipeApprovalRequest {
  approvals::PaidComputeCap cap;
  std::vector<std::string> credential_names;
};

/// A granted paid-compute approval: its id and the cap it allows (never above the cap asked).
struct PaidComputeGrant {
  std::string approval_id;
  approvals::PaidComputeCap cap;
};

/// The cap a grant allows: in each bound the lower of the asked and the granted one (a grant
/// never raises what was asked).
approvals::PaidComputeCap allowed_cap(const approvals::PaidComputeCap& asked, const approvals::PaidComputeCap& granted);
/// Whether `allowed` bounds the run tighter than `asked` in either bound.
bool lowers_cap(const approvals::PaidComputeCap& asked, const approvals::PaidComputeCap& allowed);

/// The grant as a run records it under usage.extra "paidComputeApproval": {"approvalId", "cap":
/// {"maxCostUsdMicros", "maxRollouts"} (null when absent), "receiptViolation": false}.
nlohmann::json paid_compute_approval_record(const PaidComputeGrant& grant);

struct RecipeFamily {
  std::string name;
  /// The family's catalog entries, passed on unchanged.
  std::function<std::vector<nlohmann::json>()> catalog;
  /// Whether the family starts this recipe id (whole id, case-sensitive).
  std::function<bool(std::string_view recipe_id)> starts;
  /// Starts a recipe run: the new run and the event of its creation, not sent.
  std::function<RunOutcome(const OptimizerService&, const OptimizerRecipeRunRequest&)> start;
  /// The algorithm whose runs pause through a marker the worker reads, and how the marker is
  /// written (true) or removed (false). A failed write is thrown; a failed removal is not.
  std::optional<std::string> paused_algorithm;
  std::function<void(const std::string& run_id, bool paused)> set_paused;
  /// Whether refresh brings this run up to date through the family, and how (the run as read
  /// back afterwards).
  std::function<bool(const OptimizerRunRecord&)> reconciles;
  std::function<OptimizerRunRecord(const OptimizerService&, const std::string& run_id)> reconcile;
  /// Optional: follows an unfinished run again after the application restarted (its worker
  /// started anew), for families whose runs execute elsewhere. The unfinished runs of a family
  /// without it are ended "interrupted" at start-up.
  std::function<void(const OptimizerService&, const OptimizerRunRecord&)> resume;
  /// Optional: takes in what the folder of an unfinished run still holds and the store lacks
  /// (its events, in order), for a run whose worker went with an earlier process; start-up calls
  /// it before it ends the run "interrupted", so the ending is the run's last event.
  std::function<void(const OptimizerService&, const OptimizerRunRecord&)> take_in_unfinished;
  /// Optional: whether a run that ended (its status final) was left unsettled by a worker that
  /// went with an earlier process (its folder still holds output the store may lack, or it lacks
  /// the ending its worker writes); start-up then settles it as it does an unfinished run.
  std::function<bool(const OptimizerService&, const OptimizerRunRecord&)> left_unsettled;
  /// The folders under which the family's runs keep their run directories.
  std::function<std::vector<std::filesystem::path>()> run_roots;
  /// The evaluation entry of the algorithm list.
  std::function<nlohmann::json()> algorithm_entry;
  /// Optional: the checks and the approval of a start of this recipe (its catalog entry, the
  /// request as given): what the start needs (prerequisites, credentials, a free slot) is checked
  /// here, so a start that cannot run is refused with its reason before any approval is asked.
  /// Absent: the cap comes from the entry's "limits" and the credentials from the recipe
  /// credential table.
  std::function<RecipeApprovalRequest(const OptimizerService&, const nlohmann::json& entry,
                                      const OptimizerRecipeRunRequest& request)>
      approval_request;
  /// Optional: a start that holds the run to an approved cap lower than the one asked, written
  /// into the run's configuration. A family without one cannot start under a lowered cap.
  std::function<RunOutcome(const OptimizerService&, const OptimizerRecipeRunRequest&, const approvals::PaidComputeCap&)>
      start_capped;
};

using RecipeFamilies = std::vector<RecipeFamily>;

// What the families built into the application give the run core. Both are defined by the
// area's family table (src/optimizers/builtin_families.cpp), the one file that names every
// family folder, so no file here includes a family's header.

/// The families built into the application, in catalog order (the GEPA recipes first).
RecipeFamilies builtin_recipe_families();
/// The keys the built-in families' runs may find only in their trusted env files
/// (OPENAI_API_KEY, GROQ_API_KEY, TINKER_API_KEY), for the redaction of child output; a key
/// that is not configured is left out.
std::vector<std::string> builtin_family_secrets();

/// The algorithm list: gepa, ro-ro, sft, then the evaluation entry of the first family that has
/// one, else an evaluation entry marked "unavailable".
nlohmann::json algorithm_list(const RecipeFamilies& families);

/// Checks that the runtime's advertised capabilities name the algorithm `id` or its prefix
/// before the first "." (throws "optimizer capabilities advertise no algorithms; ..." or
/// "optimizer runtime does not advertise algorithm `{id}`").
void require_advertised_algorithm(const nlohmann::json& capabilities, std::string_view id);

}  // namespace orvex::optimizers
