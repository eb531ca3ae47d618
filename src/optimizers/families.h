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
#include "optimizers/models.h"

namespace orvex::optimizers {

class OptimizerService;
struct RunOutcome;

/// What a start of a family's recipe asks the user to approve, when the family decides it
/// itself instead of leaving it to the recipe's catalog limits: the paid-compute cap, the
/// credentials the run reads (each asked for in turn), and whether the local optimizer runtime
/// takes part (a runtime that is not ready is then asked for too).
struct RecipeApprovalRequest {
  approvals::PaidComputeCap cap;
  std::vector<std::string> credential_names;
  bool uses_local_runtime = true;
};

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
  /// The folders under which the family's runs keep their run directories.
  std::function<std::vector<std::filesystem::path>()> run_roots;
  /// The evaluation entry of the algorithm list.
  std::function<nlohmann::json()> algorithm_entry;
  /// Optional: the approval a start of this recipe (its catalog entry, the request as given)
  /// asks for. Absent: the cap comes from the entry's "limits" and the credentials from the
  /// recipe credential table. A failure refuses the start before anything is asked.
  std::function<RecipeApprovalRequest(const nlohmann::json& entry, const OptimizerRecipeRunRequest& request)>
      approval_request;
};

using RecipeFamilies = std::vector<RecipeFamily>;

/// The families built into the application, in catalog order (the GEPA recipes first).
RecipeFamilies builtin_recipe_families();

/// The algorithm list: gepa, ro-ro, sft, then the evaluation entry of the first family that has
/// one, else an evaluation entry marked "unavailable".
nlohmann::json algorithm_list(const RecipeFamilies& families);

/// Checks that the runtime's advertised capabilities name the algorithm `id` or its prefix
/// before the first "." (throws "optimizer capabilities advertise no algorithms; ..." or
/// "optimizer runtime does not advertise algorithm `{id}`").
void require_advertised_algorithm(const nlohmann::json& capabilities, std::string_view id);

}  // namespace orvex::optimizers
