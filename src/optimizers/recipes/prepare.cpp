/*
 * Turns a recipe request into a run that is ready to launch. The two public materialize functions
 * choose the cookbook, proposer profile and run id, and both hand over to one prepare(), which
 * checks, makes the folder, writes the configuration, stores the record and pins it, in that
 * order. The reserved port goes into both the configuration and the record, so the two describe
 * the same process. The summary written here is what the later start of a prepared run reads back
 * by key.
 */
#include "optimizers/recipes/prepare.h"

#include <system_error>

#include "core/error.h"
#include "core/files.h"
#include "core/text.h"
#include "optimizers/manager/manager.h"
#include "optimizers/manager/pins.h"
#include "optimizers/manager/runtime.h"
#include "optimizers/recipes/catalog.h"
#include "optimizers/recipes/config.h"

namespace orvex::optimizers::recipes {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

/// What differs between the two tasks' preparations.
struct Task {
  bool craftax;
  const char* invalid_path;
  const char* create_context;
  // True unless set, so the Craftax preparation, which gives only the first three members, keeps
  // the proposer model in its summary.
  bool proposer_model = true;
};

// Used for the binding, the proposer input and the summary, so the three places in a record name
// the same proposer.
json proposer_ref(ProposerProfile profile) {
  return json{{"harness", "gepa_proposer"}, {"config", std::string(config_name(profile))}};
}

// Used for the Craftax binding and summary. The Craftax evaluator input in creation_request spells
// out the same provider and model itself, so a change of model has to be made in both places.
json candidate_policy() { return json{{"provider", "openai"}, {"model", "gpt-4.1-nano"}}; }

OptimizerResourceRef resource(std::string kind, std::string id, std::string role, std::string title, json metadata) {
  OptimizerResourceRef ref;
  ref.kind = std::move(kind);
  ref.id = std::move(id);
  ref.role = std::move(role);
  ref.title = std::move(title);
  ref.metadata = std::move(metadata);
  return ref;
}

// Only builds the request; nothing is stored until prepare() passes it to the service. The task
// decides between two fixed sets of texts and inputs, while the label and configuration name
// follow from the profile.
OptimizerCreateRequest creation_request(const Task& task, const OptimizerRecipeRunRequest& request,
                                        const std::string& recipe_id, const std::string& run_id,
                                        ProposerProfile profile, std::uint16_t port, const fs::path& run_directory,
                                        const std::string& binding_status) {
  const std::string label(profile_label(profile));
  const std::string config(config_name(profile));
  OptimizerCreateRequest create;
  create.algorithm_id = "gepa";
  create.algorithm_version = "orvex-optimizers-0.2.14";
  create.objective = task.craftax ? "Craftax ReAct prompt \u00b7 bounded GEPA \u00b7 " + label
                                  : "Banking77 intent prompt \u00b7 bounded GEPA \u00b7 " + label;
  create.source = "local";
  create.project_ref =
      task.craftax ? "craftax@public-crafter-live" : "banking77@huggingface-polyai-pinned-by-cookbook";
  create.session_ref = request.session_ref;
  create.id = run_id;
  // A request that does not say whether to open the visual opens it.
  create.open_visual = request.open_visual.value_or(true);
  // The recipe process cannot be held: the run is cancelled or left to finish, never paused.
  OptimizerCapabilities capabilities = OptimizerCapabilities::for_algorithm("gepa");
  capabilities.pause = capabilities.resume = false;
  create.capabilities = capabilities;

  OptimizerExecutionBinding binding;
  binding.kind = "local_process";
  binding.id = run_id;
  binding.label = (task.craftax ? "Craftax GEPA \u00b7 " : "Banking77 GEPA \u00b7 ") + label;
  binding.status = binding_status;
  binding.metadata = json{{"recipeId", recipe_id}, {"port", port}, {"proposerPolicyRef", proposer_ref(profile)}};
  if (task.craftax) binding.metadata["candidatePolicyRef"] = candidate_policy();
  create.execution_bindings = std::vector<OptimizerExecutionBinding>{binding};

  std::vector<OptimizerResourceRef> inputs;
  if (task.craftax) {
    inputs.push_back(resource("dataset", "crafter_public_episodes", "train_and_heldout",
                              "Craftax deterministic episode seeds",
                              json{{"trainRows", 1}, {"heldoutRows", 1}, {"maxTurns", 8}}));
    inputs.push_back(resource("recipe", recipe_id, "configuration", "Bounded Craftax ReAct GEPA",
                              craftax_recipe_limits()));
  } else {
    inputs.push_back(resource("dataset", "banking77", "train_and_heldout", "Banking77 (cookbook-pinned loader)",
                              json{{"trainRows", 50}, {"heldoutRows", 50}}));
    inputs.push_back(resource("recipe", recipe_id, "configuration", "Bounded Banking77 GEPA \u00b7 " + label,
                              recipe_limits()));
  }
  inputs.push_back(resource("policy_ref", config, "proposer", "GEPA proposer \u00b7 " + label, proposer_ref(profile)));
  if (task.craftax) {
    inputs.push_back(resource("policy_ref", "craftax_gpt_4_1_nano", "evaluator", "Craftax ReAct candidate policy",
                              json{{"provider", "openai"}, {"model", "gpt-4.1-nano"}, {"task", "crafter.react_policy"}}));
  } else {
    inputs.push_back(resource("policy_ref", "banking77_candidate", "evaluator", "Banking77 candidate evaluator",
                              json{{"harness", "banking77_eval"}, {"config", "candidate"}}));
  }
  create.input_refs = std::move(inputs);

  // Prepared runs are later checked through these keys: recipeId, limits, runDirectory and
  // proposerModel are looked up by name, so renaming one here makes those checks refuse the run.
  json summary{{"recipeId", recipe_id},
               {"task", task.craftax ? "craftax" : "banking77"},
               {"proposerPolicyRef", proposer_ref(profile)},
               {"limits", task.craftax ? craftax_recipe_limits() : recipe_limits()},
               {"runDirectory", run_directory.string()}};
  // Without this member prepared_compute_kind refuses the run, so a run that is to ask for
  // approval that way must be prepared with proposer_model true.
  if (task.proposer_model) summary["proposerModel"] = std::string(proposer_model(profile));
  if (task.craftax) summary["candidatePolicyRef"] = candidate_policy();
  create.summary = std::move(summary);
  return create;
}

PreparedRecipeRun prepare(const Task& task, const OptimizerService& service, const OptimizerRecipeRunRequest& request,
                          const std::string& recipe_id, ProposerProfile profile, const fs::path& cookbook,
                          const std::string& run_id, const std::string& binding_status, const PinRun& pin) {
  // The run folder's path goes into the run record as text, so a path that is not text is
  // refused before anything is made.
  if (!is_valid_utf8(cookbook.string())) throw Error("cookbook path is not valid UTF-8: " + utf8_lossy(cookbook.string()));
  // The id becomes a folder name below, so it is checked before it is joined to a path: an id of
  // ".." would name the parent of the runs folder.
  check_run_id(run_id);
  fs::path parent = cookbook.parent_path();
  if (parent.empty() || parent == cookbook) throw Error(task.invalid_path);
  const fs::path runs = parent / "runs";
  // Cookbook /srv/books/banking77 and run id r1 give /srv/books/runs/r1. verify_prepared builds
  // the same path again and compares it, so the two must change together.
  const fs::path run_directory = runs / run_id;
  std::error_code error;
  // A folder that already exists is not an error here. With the error code the failure comes back
  // as a value, and is thrown with the task's own context.
  fs::create_directories(run_directory, error);
  if (error) throw Error(error.message()).context(task.create_context);

  // Whatever throws from here to the writing of the configuration does so before the record is
  // created, so no stored run points to a configuration that was never written.
  const std::uint16_t port = reserve_loopback_port();
  const fs::path uv = resolve_uv();
  const fs::path codex_home = resolve_codex_home();
  const fs::path config_file = run_directory / "forgeway.recipe.toml";
  if (task.craftax) {
    materialize_craftax_config(cookbook, runs, run_id, port, uv, config_file, profile, codex_home);
  } else {
    materialize_config(cookbook, runs, run_id, port, uv, config_file, profile, codex_home);
  }

  RunOutcome created = service.create_internal(
      creation_request(task, request, recipe_id, run_id, profile, port, run_directory, binding_status));
  // The pin works on the stored run, so it can only follow the creation. It returns the record as
  // stored afterwards, which is why only the event is taken from the creation's outcome.
  OptimizerRunRecord pinned = pin(run_id, recipe_id);
  return PreparedRecipeRun{std::move(pinned), std::move(created.event), cookbook, config_file, run_directory};
}

}  // namespace

void check_run_id(const std::string& run_id) { validate_optimizer_run_id(run_id); }

PinRun manager_pin(const OptimizerService& service) {
  // The function keeps its own copy of the service, so it does not depend on the caller's
  // reference staying alive; mutable lets that copy be passed on as non-const. The manager is
  // looked up when the pin runs, not when it is made, so a missing one is reported only then,
  // after the record was stored.
  return [service = OptimizerService(service)](const std::string& run_id,
                                               const std::string& recipe_version) mutable -> OptimizerRunRecord {
    auto manager = std::dynamic_pointer_cast<manager::OptimizerManager>(service.manager());
    if (!manager) throw Error("Optimizer sidecar is not installed");
    return manager::pin_run(*manager, service, run_id, recipe_version).first;
  };
}

PreparedRecipeRun materialize_prepared_run(const OptimizerService& service, OptimizerRecipeRunRequest request,
                                           const std::string& binding_status, const PinRun& pin,
                                           bool proposer_model) {
  // Craftax branches off before a profile is looked up. proposer_model is not passed on, so a
  // Craftax summary holds "proposerModel" whatever the caller asked.
  if (request.recipe_id == kCraftaxSmoke) {
    return materialize_craftax_prepared_run(service, std::move(request), binding_status, pin);
  }
  const std::string recipe_id = request.recipe_id;
  // The profile settles the run id, the labels, the proposer configuration and the model recorded
  // for it.
  ProposerProfile profile = profile_for_recipe(recipe_id);
  fs::path cookbook = banking77_cookbook_root();
  std::string run_id = recipe_run_id(profile);
  return prepare({false, "invalid Banking77 cookbook path", "create Banking77 GEPA run directory", proposer_model},
                 service, request,
                 recipe_id, profile, cookbook, run_id, binding_status, pin);
}

PreparedRecipeRun materialize_craftax_prepared_run(const OptimizerService& service, OptimizerRecipeRunRequest request,
                                                   const std::string& binding_status, const PinRun& pin) {
  const std::string recipe_id = request.recipe_id;
  // This function can also be called directly, so it checks the id itself rather than rely on the
  // branch in materialize_prepared_run.
  if (recipe_id != kCraftaxSmoke) throw Error("unknown Craftax GEPA recipe: " + recipe_id);
  fs::path cookbook = craftax_cookbook_root();
  std::string run_id = craftax_run_id();
  // The profile is fixed to Luna, not derived from the recipe id as it is for Banking77.
  return prepare({true, "invalid Craftax cookbook path", "create Craftax GEPA run directory"}, service, request,
                 recipe_id, ProposerProfile::Luna, cookbook, run_id, binding_status, pin);
}

}  // namespace orvex::optimizers::recipes
