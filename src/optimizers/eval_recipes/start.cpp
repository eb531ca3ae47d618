// Starting an evaluation run: the checks that refuse a start, the worker manifest, the run
// record, the cancel switch and the worker thread; the paid-compute bounds of a recipe; and the
// family's row of the family table.
#include <cmath>
#include <limits>
#include <system_error>
#include <thread>

#include "core/error.h"
#include "core/files.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/json_members.h"
#include "core/text.h"
#include "optimizers/eval_candidates/eval_candidates.h"
#include "optimizers/eval_recipes/cli.h"
#include "optimizers/eval_recipes/events.h"
#include "optimizers/eval_recipes/start.h"
#include "optimizers/runs/recipe_start.h"
#include "optimizers/runs/controls.h"
#include "optimizers/runs/service.h"

namespace orvex::optimizers::eval_recipes {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using orvex::json::member;

// The result is a copy, so it stays valid after `object` is gone. The value's type is not checked
// here: callers test it themselves, and a missing key reads as null unless they name another
// fallback.
json copied(const json& object, std::string_view key, json fallback = nullptr) {
  const json* value = member(object, key);
  return value ? *value : fallback;
}

// A native path may hold bytes that are not UTF-8, while the JSON it is put into must be UTF-8
// text.
std::string path_text(const fs::path& path) { return utf8_lossy(path.native()); }

// The credentials a run's worker is given: those the recipe start approved, which is every
// variable the entry lists for a paid recipe and none for the free one (it starts unapproved).
std::vector<std::string> approved_credentials(const OptimizerRecipeRunRequest& request, const json& entry) {
  std::vector<std::string> names;
  if (request.recipe_id == kFreeRecipeId) return names;
  const json* inputs = member(entry, "credentialInputs");
  // A list that is missing or is no array gives the worker no credentials and does not refuse the
  // start.
  if (inputs == nullptr || !inputs->is_array()) return names;
  for (const json& name : *inputs) {
    // Elements that are not strings are skipped just as approval_request skips them, so a paid
    // recipe's worker gets the same names the user was asked about. Change both filters together.
    if (name.is_string()) names.push_back(name.get<std::string>());
  }
  return names;
}

}  // namespace

// The budget is per trial and the trials are per candidate. With max_usd 0.5, limits.trials 10 and
// a set of 3 candidates the result is 30 trials and a cap of 15 dollars.
std::pair<double, std::uint64_t> paid_compute_bounds(const json& entry, const std::optional<std::string>& candidate_set_id) {
  // An id of nothing but white space counts as missing.
  const std::string set_id = candidate_set_id ? std::string(trim(*candidate_set_id)) : std::string();
  if (set_id.empty()) throw Error("paid eval recipes require a staged candidate_set_id");
  const json set = eval_candidates::load(set_id);
  const json* candidates = member(set, "candidates");
  if (candidates == nullptr || !candidates->is_array() || candidates->empty()) {
    throw Error("staged candidate set has no candidates");
  }
  // The checks above keep this from being 0, which the division in the overflow check relies on.
  const std::uint64_t count = candidates->size();

  // An entry that lists no models needs no budget: its cost cap stays 0, while its trials are
  // still counted and bounded.
  double budget = 0.0;
  const json* models = member(entry, "models");
  if (models && models->is_array() && !models->empty()) {
    // This copy has to be a named variable, because `max` points into it until the number is read.
    const json budget_object = copied(entry, "budget");
    const json* max = member(budget_object, "max_usd");
    // Either spelling is taken; max_usd wins where both are present.
    if (max == nullptr) max = member(budget_object, "maxUsd");
    if (max == nullptr || !max->is_number()) throw Error("eval recipe is missing budget.max_usd");
    budget = max->get<double>();
    if (!std::isfinite(budget) || budget <= 0.0) throw Error("eval recipe is missing budget.max_usd");
  }

  const json limits = copied(entry, "limits");
  const json* trials = member(limits, "trials");
  std::uint64_t per_candidate = 0;
  if (trials && trials->is_number_unsigned()) per_candidate = trials->get<std::uint64_t>();
  // The JSON library holds an integer as signed or unsigned depending on how the value was made,
  // and is_number_integer is true of both, so the signed case is told apart here. A zero, a
  // negative number, a fraction or a text leaves per_candidate at 0 and is refused below.
  if (trials && trials->is_number_integer() && !trials->is_number_unsigned() && trials->get<std::int64_t>() > 0) {
    per_candidate = static_cast<std::uint64_t>(trials->get<std::int64_t>());
  }
  if (per_candidate == 0) throw Error("eval recipe is missing limits.trials");
  // Unsigned multiplication wraps without a sign, so the product is checked by division before it
  // is made.
  if (per_candidate > std::numeric_limits<std::uint64_t>::max() / count) throw Error("eval trial count overflow");
  const std::uint64_t trial_count = per_candidate * count;
  const double cap = budget * static_cast<double>(trial_count);
  // A finite budget can still pass the range of a double once it is multiplied by the trial count.
  if (!std::isfinite(cap)) throw Error("eval paid-compute cap is invalid");
  return {cap, trial_count};
}

approvals::PaidComputeCap paid_compute_cap(const std::pair<double, std::uint64_t>& bounds) {
  return approvals::PaidComputeCap{usd_to_micros(bounds.first), bounds.second};
}

// The struct turns into JSON through the conversion that goes with its type, so the member names
// are not set here.
json requested_cap(const std::pair<double, std::uint64_t>& bounds) { return paid_compute_cap(bounds); }

RecipeApprovalRequest approval_request(const json& entry, const OptimizerRecipeRunRequest& request) {
  RecipeApprovalRequest asked;
  // This loads the staged set, so a missing or empty set fails here, before anything is asked of
  // the user.
  asked.cap = paid_compute_cap(paid_compute_bounds(entry, request.candidate_set_id));
  if (const json* inputs = member(entry, "credentialInputs"); inputs && inputs->is_array()) {
    for (const json& name : *inputs) {
      if (name.is_string()) asked.credential_names.push_back(name.get<std::string>());
    }
  }
  return asked;
}

// The order matters. The checks come before the first write, so a start they refuse leaves no
// manifest and no run record. The manifest, the record and the cancel switch must then all exist
// before the worker thread, which uses each of them.
RunOutcome start(const OptimizerService& service, const OptimizerRecipeRunRequest& request,
                 const EvalSettings& settings) {
  const std::string& recipe_id = request.recipe_id;
  if (!is_eval_recipe(recipe_id)) throw Error("unknown eval recipe: " + recipe_id);
  if (!request.candidate_set_id) throw Error("eval recipes require a staged candidate_set_id");
  const std::string& set_id = *request.candidate_set_id;
  const fs::path set_manifest = eval_candidates::manifest_path(set_id);
  const json set = eval_candidates::load(set_id);
  const fs::path python = resolve_python();
  // A readiness object in the settings answers in place of a new preflight.
  const PreflightOutcome readiness = settings.readiness ? settings.readiness->check() : preflight();
  if (!readiness.report) throw Error(readiness.failure);
  const json& report = *readiness.report;

  // A default value is null, which is how a catalog without this recipe is recognised after the
  // loop.
  json entry;
  for (json& candidate : recipe_catalog()) {
    const json* id = member(candidate, "id");
    if (id && *id == json(recipe_id)) {
      entry = std::move(candidate);
      break;
    }
  }
  if (entry.is_null()) throw Error("eval recipe " + recipe_id + " is not in the local catalog");
  // An entry that does not state its availability compares as null and is refused as well.
  if (copied(entry, "availability") != json("available")) {
    const json reason = copied(entry, "availabilityReason");
    throw Error("eval recipe " + recipe_id + " is unavailable: " +
                (reason.is_string() ? reason.get<std::string>() : std::string("target image is not pinned")));
  }
  // Only a boolean true passes; a report that lacks the member refuses the start.
  if (copied(report, "containerRuntimeAvailable") != json(true)) {
    const json runtime = copied(report, "containerRuntime");
    throw Error("no OCI runtime is available for eval trials; install " +
                (runtime.is_string() ? runtime.get<std::string>() : std::string("docker")) +
                " or change it in the eval home's runtime.toml");
  }

  const fs::path home = eval_home();
  // This one id names the manifest, the run folder, the run record and the execution binding.
  const std::string run_id = "opt_eval_" + uuid_v4_simple().substr(0, 12);
  const fs::path workers = home / "workers";
  {
    // A folder that already exists is no error here.
    std::error_code code;
    fs::create_directories(workers, code);
    if (code) throw Error("create eval worker directory").caused_by(os_error(code.value()));
  }
  const fs::path worker_manifest = workers / (run_id + ".json");
  // The worker process gets the path of this file as its --manifest argument. The candidate set is
  // named by path and its contents are not copied in.
  const json manifest{{"candidate_set_path", path_text(set_manifest)},
                      {"home", path_text(home)},
                      {"recipe_id", recipe_id},
                      {"run_id", run_id},
                      {"schema_version", "eval.worker-manifest.v1"},
                      {"session_ref", request.session_ref ? json(*request.session_ref) : json()}};
  try {
    write_file_atomic(worker_manifest, orvex::json::dump_pretty(manifest));
  } catch (const Error& failure) {
    throw Error("write eval worker manifest").caused_by(failure);
  }

  // The folder is only named here; run_worker creates it. set_paused and the row's callbacks build
  // the same path from the run id, so the layout has to change in all of them together.
  const fs::path run_directory = home / "runs" / run_id;
  const json* candidates = member(set, "candidates");
  // This count goes only into the summary and the objective text, so a set without a candidate
  // array shows 0 here.
  const std::size_t count = candidates && candidates->is_array() ? candidates->size() : 0;
  const json title = copied(entry, "title");
  const json task = copied(entry, "task");
  const json summary{{"recipeId", recipe_id},
                     {"task", task},
                     {"candidateSetId", set_id},
                     {"candidateCount", count},
                     {"baselineId", copied(set, "baseline_id")},
                     {"limits", copied(entry, "limits", json::object())},
                     {"image", copied(entry, "image")},
                     {"imageDigest", copied(entry, "imageDigest")},
                     {"targetManifestDigest", copied(entry, "targetManifestDigest")},
                     {"runDirectory", path_text(run_directory)},
                     {"globalMaxConcurrentTrials", copied(report, "maxConcurrentTrials")}};

  OptimizerCreateRequest create;
  create.id = run_id;
  create.algorithm_id = "eval";
  create.algorithm_version = "1";
  // A title of "Maze" with 4 candidates gives "Maze · score 4 staged policies"; without a title
  // the recipe id stands in.
  create.objective = (title.is_string() ? title.get<std::string>() : recipe_id) + " \u00b7 score " +
                     std::to_string(count) + " staged policies";
  create.source = "local";
  // A task "maze" gives "maze@eval"; without a task the reference stays unset.
  if (task.is_string()) create.project_ref = task.get<std::string>() + "@eval";
  create.session_ref = request.session_ref;
  OptimizerExecutionBinding binding;
  binding.kind = "local_process";
  binding.id = run_id;
  binding.label = "Local eval worker";
  binding.status = "starting";
  binding.metadata = json{{"recipeId", recipe_id}, {"runDirectory", path_text(run_directory)}};
  create.execution_bindings = std::vector<OptimizerExecutionBinding>{binding};
  OptimizerResourceRef set_ref;
  set_ref.kind = "candidate_set";
  set_ref.id = set_id;
  set_ref.role = "candidates";
  set_ref.title = "Staged policy candidates";
  set_ref.metadata = set;
  OptimizerResourceRef recipe_ref;
  recipe_ref.kind = "recipe";
  recipe_ref.id = recipe_id;
  if (const json digest = copied(entry, "targetManifestDigest"); digest.is_string()) recipe_ref.digest = digest.get<std::string>();
  recipe_ref.role = "configuration";
  if (title.is_string()) recipe_ref.title = title.get<std::string>();
  recipe_ref.metadata = entry;
  create.input_refs = std::vector<OptimizerResourceRef>{set_ref, recipe_ref};
  create.capabilities = OptimizerCapabilities::for_algorithm("eval");
  create.summary = summary;
  create.open_visual = request.open_visual.value_or(true);
  // The worker appends its events to this run, so the record has to be created before the thread
  // starts.
  RunOutcome outcome = service.create_internal(create);

  auto [sender, receiver] = make_cancel_switch();
  // Registered before the thread starts because worker_task unregisters the run as its last step:
  // a worker that ended quickly would otherwise leave a switch behind that nobody removes.
  service.register_local_recipe(run_id, std::move(sender));
  // The lambda below is not mutable, so its captures are const; through the shared pointers it can
  // still move the inputs and the receiver out. That empties them, so the lambda may run only
  // once.
  auto inputs = std::make_shared<WorkerInputs>(
      WorkerInputs{run_id, python, worker_manifest, run_directory, approved_credentials(request, entry)});
  auto cancel = std::make_shared<CancelReceiver>(std::move(receiver));
  try {
    // The service and the settings are captured by value, since the caller's references may end
    // long before the run does.
    service.spawn_worker(run_id, [service, inputs, cancel, settings](std::stop_token stop) {
      worker_task(service, std::move(*inputs), std::move(*cancel), settings, std::move(stop));
    });
  } catch (...) {
    // A thread that never started cannot reach worker_task's own unregistering, so it is done here
    // before the failure goes on to the caller.
    service.unregister_local_recipe(run_id);
    throw;
  }
  return outcome;
}

RecipeFamily family(const EvalSettings& settings) {
  RecipeFamily row;
  row.name = "eval";
  row.catalog = [] { return recipe_catalog(); };
  row.starts = [](std::string_view id) { return is_eval_recipe(id); };
  // The settings are copied into the callback, so the row may outlive the argument it was made
  // from.
  row.start = [settings](const OptimizerService& service, const OptimizerRecipeRunRequest& request) {
    // The candidate set is required of every evaluation recipe before anything else happens.
    if (is_eval_recipe(request.recipe_id) && !request.candidate_set_id) {
      throw Error("eval recipes require a staged candidate_set_id");
    }
    return start(service, request, settings);
  };
  row.paused_algorithm = "eval";
  row.set_paused = [](const std::string& run_id, bool paused) { set_paused(run_id, paused); };
  row.run_roots = [] { return std::vector<fs::path>{eval_home() / "runs"}; };
  // The lines the runtime wrote before the application went are in the run's folder.
  row.take_in_unfinished = [](const OptimizerService& shared, const OptimizerRunRecord& run) {
    // The id becomes part of a path, so it is checked before it is joined to the folder.
    validate_optimizer_run_id(run.id);
    OptimizerService service = shared;
    const fs::path folder = eval_home() / "runs" / run.id;
    // The left output is taken in before the cancel is looked at, so its events are offered to the
    // store ahead of the cancelled ending.
    take_in_left_output(service, run.id, folder);
    // A cancel whose record the store refused (a full disk) left its marker: the run was cancelled.
    std::error_code code;
    // The marker is looked at without following a link, so even a link to nothing counts as one. A
    // run that already finished keeps its status.
    if (!is_finished_status(run.status) && fs::exists(fs::symlink_status(folder / "CANCEL", code))) {
      service.command(run.id, "cancel", "cancelled");
      // The command alone is not enough: left_unsettled counts a cancelled run without its ending
      // as unsettled.
      service.end_cancelled(run.id, "application");
    }
  };
  // A run that ended with its runtime's own file (or the note of one given up) still in its
  // folder, or cancelled without its cancelled ending, lost its worker before the worker had
  // settled it.
  row.left_unsettled = [](const OptimizerService& service, const OptimizerRunRecord& run) {
    validate_optimizer_run_id(run.id);
    std::error_code code;
    const fs::path folder = eval_home() / "runs" / run.id;
    // run_worker removes its output file only once the lines are stored or their loss is told on
    // the run, so a file still here means that step was not reached.
    return fs::exists(fs::symlink_status(folder / kRuntimeOutputName, code)) ||
           fs::exists(fs::symlink_status(folder / kRuntimeOutputGivenUpName, code)) ||
           (run.status == "cancelled" && !service.holds_ending(run.id));
  };
  // The service is not needed: the cap and the names follow from the entry and the staged set
  // alone.
  row.approval_request = [](const OptimizerService&, const json& entry, const OptimizerRecipeRunRequest& request) {
    return approval_request(entry, request);
  };
  // The captured copy of the settings keeps the readiness object alive for the plain pointer
  // passed on here, which is null when none was set.
  row.algorithm_entry = [settings] { return algorithm_entry(settings.readiness.get()); };
  return row;
}

}  // namespace orvex::optimizers::eval_recipes
