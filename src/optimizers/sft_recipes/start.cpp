// Starting a smoke run: the checks that refuse a start before anything exists, the one-run slot,
// the run folder beside the bridge script, the run record, the cancel switch and the worker
// thread; and the family's row of the family table.
#include <mutex>
#include <system_error>
#include <thread>

#include "core/error.h"
#include "core/files.h"
#include "core/ids.h"
#include "core/text.h"
#include "optimizers/runs/recipe_start.h"
#include "optimizers/runs/service.h"
#include "optimizers/sft_recipes/catalog.h"
#include "optimizers/sft_recipes/events.h"
#include "optimizers/sft_recipes/ingest.h"
#include "optimizers/sft_recipes/start.h"

namespace orvex::optimizers::sft_recipes {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The one smoke run that may run: its id while its worker lives.
std::mutex slot_mutex;
std::optional<std::string> running_run;

void claim_slot(const std::string& run_id) {
  std::lock_guard lock(slot_mutex);
  if (running_run) throw Error("a local fine-tuning smoke run is already running");
  running_run = run_id;
}

void require_free_slot() {
  std::lock_guard lock(slot_mutex);
  if (running_run) throw Error("a local fine-tuning smoke run is already running");
}

void release_slot(const std::string& run_id) {
  std::lock_guard lock(slot_mutex);
  if (running_run == run_id) running_run.reset();
}

OptimizerCreateRequest create_request(const OptimizerRecipeRunRequest& request, const std::string& run_id,
                                      const std::string& run_directory) {
  const json bounds = limits();
  OptimizerCreateRequest create;
  create.algorithm_id = "sft";
  create.algorithm_version = "craftax-gpt-oss-tinker-v1";
  create.objective = "Craftax GPT-OSS LoRA \u00b7 bounded SFT smoke";
  create.source = "local";
  create.project_ref = "craftax@gpt-oss-tinker";
  create.session_ref = request.session_ref;
  create.id = run_id;
  create.execution_bindings = std::vector<OptimizerExecutionBinding>{
      {"local_process", run_id, "Craftax GPT-OSS SFT smoke", "starting", json{{"recipeId", kRecipeId}}}};
  create.input_refs = std::vector<OptimizerResourceRef>{
      {"dataset", "craftax-teacher-rollouts", std::nullopt, "train", "Craftax GPT-OSS-120B teacher traces", bounds},
      {"recipe", kRecipeId, std::nullopt, "configuration", "Bounded Craftax GPT-OSS SFT smoke", bounds},
  };
  // The script cannot be paused: the run is cancelled or left to finish.
  OptimizerCapabilities capabilities;
  capabilities.cancel = true;
  capabilities.stream_events = true;
  capabilities.state_slices = true;
  capabilities.checkpoints = true;
  capabilities.checkpoint_evaluations = true;
  create.capabilities = capabilities;
  create.summary = json{{"recipeId", kRecipeId},
                        {"task", "craftax"},
                        {"limits", bounds},
                        {"runDirectory", run_directory},
                        {"baseModel", "openai/gpt-oss-20b"},
                        {"backend", "Tinker LoRA"}};
  create.open_visual = request.open_visual.value_or(true);
  return create;
}

void worker_task(OptimizerService service, WorkerInputs inputs, CancelReceiver cancel, WorkerTimings timings,
                 std::stop_token stop) {
  try {
    run_worker(service, inputs, cancel, timings, std::move(stop));
  } catch (...) {
    try {
      append_terminal(service, inputs.run_id, to_error(std::current_exception()).chain(), true);
    } catch (const std::exception&) {
      // The run keeps its status; there is nobody left to tell.
    }
  }
  release_slot(inputs.run_id);
  service.unregister_local_recipe(inputs.run_id);
}

std::optional<fs::path> runs_folder() {
  try {
    const fs::path parent = prerequisites().script.parent_path();
    if (!parent.empty()) return parent / "runs";
  } catch (const std::exception&) {
    // Without its script the family keeps no runs.
  }
  return std::nullopt;
}

}  // namespace

std::string new_run_id() { return "craftax_sft_smoke_" + uuid_v4_simple().substr(0, 8); }

RunOutcome start(const OptimizerService& service, const OptimizerRecipeRunRequest& request,
                 const WorkerTimings& timings) {
  if (request.recipe_id != kRecipeId) throw Error("unknown optimizer recipe: " + request.recipe_id);
  WorkerInputs inputs;
  inputs.paths = prerequisites();
  inputs.groq_key = resolve_secret("GROQ_API_KEY");
  inputs.tinker_key = resolve_secret("TINKER_API_KEY");
  inputs.run_id = new_run_id();
  const fs::path parent = inputs.paths.script.parent_path();
  if (parent.empty()) throw Error("invalid SFT script path");
  // The folder is recorded as text and read back from the run's summary.
  if (!is_valid_utf8(parent.native())) throw Error("Craftax SFT script path is not valid UTF-8");

  const std::string run_id = inputs.run_id;
  claim_slot(run_id);
  try {
    inputs.run_folder = parent / "runs" / inputs.run_id;
    std::error_code code;
    fs::create_directories(inputs.run_folder, code);
    if (code) throw Error("create Craftax SFT run directory").caused_by(os_error(code.value()));
    RunOutcome outcome = service.create_internal(create_request(request, inputs.run_id, inputs.run_folder.string()));
    auto [sender, receiver] = make_cancel_switch();
    service.register_local_recipe(inputs.run_id, std::move(sender));
    auto held = std::make_shared<std::pair<WorkerInputs, CancelReceiver>>(std::move(inputs), std::move(receiver));
    try {
      service.spawn_worker(run_id, [service, held, timings](std::stop_token stop) {
        worker_task(service, std::move(held->first), std::move(held->second), timings, std::move(stop));
      });
    } catch (...) {
      service.unregister_local_recipe(run_id);
      throw;
    }
    return outcome;
  } catch (...) {
    release_slot(run_id);
    throw;
  }
}

RecipeFamily family() {
  RecipeFamily row;
  row.name = "sft_recipes";
  row.catalog = [] { return std::vector<json>{recipe_catalog()}; };
  row.starts = [](std::string_view recipe_id) { return recipe_id == kRecipeId; };
  row.start = [](const OptimizerService& service, const OptimizerRecipeRunRequest& request) {
    return start(service, request);
  };
  // Everything the start needs is checked before any approval: its three trusted files, both
  // provider keys and the one run slot. The run never uses the optimizer runtime.
  row.approval_request = [](const OptimizerService&, const json& entry, const OptimizerRecipeRunRequest& request) {
    (void)prerequisites();
    (void)resolve_secret("GROQ_API_KEY");
    (void)resolve_secret("TINKER_API_KEY");
    require_free_slot();
    return limits_approval_request(entry, request.recipe_id);
  };
  row.run_roots = [] {
    std::vector<fs::path> roots;
    if (std::optional<fs::path> runs = runs_folder()) roots.push_back(std::move(*runs));
    return roots;
  };
  // The lines the script wrote after the worker last read them are in the run's output log; they
  // come in, in order, before the run is ended.
  row.take_in_unfinished = [](const OptimizerService& shared, const OptimizerRunRecord& run) {
    const std::optional<fs::path> runs = runs_folder();
    if (!runs) return;
    validate_optimizer_run_id(run.id);
    OptimizerService service = shared;
    ingest_stdout(service, run.id, *runs / run.id / "forgeway.stdout.log");
  };
  return row;
}

}  // namespace orvex::optimizers::sft_recipes
