/*
 * Turns a recipe request into a stored run with a worker behind it, and brings stored runs without
 * a worker up to date. The recipe starts fill a RunPlan and render a configuration text;
 * create_and_spawn then takes the same steps for each of them: switch, record, worker. The
 * reconciliation works from the stored record instead, reading the service's events and status
 * into it. Both rely on the service object to say which runs a worker owns, and the family row
 * hands both to the recipe table.
 */
#include "optimizers/hosted_sft/start.h"

#include <cstdlib>
#include <mutex>
#include <utility>

#include "core/error.h"
#include "core/ids.h"
#include "core/text.h"
#include "optimizers/hosted_sft/config.h"
#include "optimizers/hosted_sft/recipe.h"
#include "optimizers/hosted_sft/slots.h"
#include "optimizers/runs/controls.h"
#include "optimizers/runs/following.h"
#include "optimizers/runs/ingest.h"
#include "optimizers/runs/tinker_catalog.h"

namespace orvex::optimizers::hosted_sft {

using nlohmann::json;

namespace {

// Also the drain's end test: a page with fewer events than this is taken as the last.
constexpr std::uint64_t kReconcilePage = 2000;

/// What a start hands to the run's creation beyond the request.
struct RunPlan {
  std::string recipe_id;
  std::string run_id;
  // Goes into both the configuration text and the run's metadata, so the two name the same file.
  std::string training_file_id;
  std::string algorithm_version;
  std::string objective;
  std::string project_ref;
  std::string backend;
  // Unset for the fixture; create_request then leaves the key out instead of writing null.
  std::optional<std::string> base_model;
  // Set by the Banking77 start alone, so it also decides whether the run gets a dataset input and
  // an evaluation plan.
  std::optional<std::string> shard;
  /// The local evaluation slot of the Tinker recipes: URL, binding label and world.
  std::optional<std::string> slot_url;
  std::string slot_label;
  std::string world_ref;
  // Null until a start sets it, which create_request takes as no checkpoints to show.
  json checkpoint_steps;
  std::optional<int> training_steps;
};

// The first eight hex digits of a random UUID. A start calls this once and uses the value in both
// the run id and the training file id, so the two can be matched.
std::string short_id() { return uuid_v4_simple().substr(0, 8); }

OptimizerCreateRequest create_request(const OptimizerRecipeRunRequest& request, const RunPlan& plan,
                                      const std::string& service_url) {
  OptimizerCreateRequest create;
  create.algorithm_id = "sft";
  create.algorithm_version = plan.algorithm_version;
  create.objective = plan.objective;
  create.source = "hosted";
  create.project_ref = plan.project_ref;
  create.session_ref = request.session_ref;
  // The id is fixed before creation because the cancel switch is registered under it and the
  // configuration text already carries it.
  create.id = plan.run_id;

  json service_metadata = {{"recipeId", plan.recipe_id}, {"backend", plan.backend}, {"datasetFile", plan.training_file_id}};
  if (plan.shard) service_metadata["datasetShard"] = *plan.shard;
  if (plan.base_model) service_metadata["baseModel"] = *plan.base_model;
  std::vector<OptimizerExecutionBinding> bindings{
      {"orvex_optimizers_sft", service_url, "public Optimizers hosted SFT", "starting", std::move(service_metadata)}};
  // The fixture has no slot and so ends with the service binding alone.
  if (plan.slot_url) {
    json slot_metadata = {{"role", "checkpoint_evaluation"}, {"worldRef", plan.world_ref}};
    if (plan.shard) slot_metadata["evaluationPlanRef"] = "banking77_eval.v1";
    bindings.push_back({"local_slot", *plan.slot_url, plan.slot_label, "leased", std::move(slot_metadata)});
  }
  create.execution_bindings = std::move(bindings);

  json recipe_metadata = {{"backend", plan.backend}};
  if (plan.base_model) recipe_metadata["baseModel"] = *plan.base_model;
  std::vector<OptimizerResourceRef> inputs{{"recipe", plan.recipe_id, std::nullopt, "configuration",
                                            std::string(recipe_title(plan.recipe_id)), std::move(recipe_metadata)}};
  if (plan.shard) {
    inputs.push_back({"dataset", plan.training_file_id, std::nullopt, "train", "Banking77 SFT corpus \u00b7 shard " + *plan.shard,
                      json{{"shard", *plan.shard}, {"shards", json::array({"train_a", "train_b"})}}});
  }
  create.input_refs = std::move(inputs);

  // The service offers no pause: its runs are cancelled or left to finish.
  OptimizerCapabilities capabilities = OptimizerCapabilities::for_algorithm("sft");
  capabilities.pause = false;
  capabilities.resume = false;
  create.capabilities = capabilities;

  // The "recipeId" here is what is_hosted_sft_run looks for later: without it a stored run would
  // not be recognised, and the reconciliation would return it untouched.
  json summary = {{"recipeId", plan.recipe_id}, {"backend", plan.backend}, {"producer", "orvex-optimizers"}};
  if (plan.base_model) summary["baseModel"] = *plan.base_model;
  if (plan.shard) summary["datasetShard"] = *plan.shard;
  if (plan.slot_url) summary["localSlot"] = *plan.slot_url;
  if (!plan.checkpoint_steps.is_null()) summary["checkpointSteps"] = plan.checkpoint_steps;
  if (plan.training_steps) summary["trainingSteps"] = *plan.training_steps;
  create.summary = std::move(summary);
  create.open_visual = request.open_visual.value_or(true);
  return create;
}

// Expects everything that can be refused to be resolved already. The client is taken by value: its
// base URL is read for the record first, and only then is it moved into the worker.
RunOutcome create_and_spawn(const OptimizerService& service, const OptimizerRecipeRunRequest& request,
                            const RunPlan& plan, cloud::SftOptimizerClient client, std::string config_toml,
                            WorkerOptions options) {
  // The switch comes first: from the moment the run exists it is its worker's, so no refresh
  // asks the service about it before the worker has submitted it.
  auto [sender, receiver] = make_cancel_switch();
  service.register_local_recipe(plan.run_id, std::move(sender));
  RunOutcome outcome;
  try {
    outcome = service.create_internal(create_request(request, plan, client.base_url()));
  } catch (...) {
    // Without this the id would stay registered to a worker that never starts. The spawn below
    // stands outside the try because it takes the registration back itself when it fails.
    service.unregister_local_recipe(plan.run_id);
    throw;
  }
  spawn_hosted_worker(service, std::move(client), plan.run_id, std::move(config_toml), std::move(receiver),
                      std::move(options));
  return outcome;
}


}  // namespace

RunOutcome start(const OptimizerService& service, const OptimizerRecipeRunRequest& request, WorkerOptions options) {
  if (request.recipe_id == kFixtureRecipe) return start_fixture(service, request, std::move(options));
  if (request.recipe_id == kCraftaxRecipe) return start_craftax_nemotron(service, request, std::move(options));
  if (request.recipe_id == kBanking77Recipe) return start_banking77(service, request, std::move(options));
  throw Error("unknown hosted SFT recipe: " + request.recipe_id);
}

RunOutcome start_fixture(const OptimizerService& service, const OptimizerRecipeRunRequest& request,
                         WorkerOptions options) {
  cloud::SftOptimizerClient client = cloud::SftOptimizerClient::from_env();
  const std::string h = short_id();
  RunPlan plan;
  plan.recipe_id = kFixtureRecipe;
  plan.run_id = "sft_hosted_" + h;
  plan.training_file_id = "file_train_" + h;
  plan.algorithm_version = "hosted-fixture-v1";
  plan.objective = "Hosted SFT fixture \u00b7 streamed from public Optimizers";
  plan.project_ref = "sft@hosted-fixture";
  plan.backend = "fixture";
  std::string config = fixture_config_toml(plan.run_id, plan.training_file_id);
  return create_and_spawn(service, request, plan, std::move(client), std::move(config), std::move(options));
}

RunOutcome start_craftax_nemotron(const OptimizerService& service, const OptimizerRecipeRunRequest& request,
                                  WorkerOptions options) {
  const std::string base_model = TinkerBaseModelCatalog::load().resolve(request.base_model);
  cloud::SftOptimizerClient client = cloud::SftOptimizerClient::from_env();
  // Probed after the base model and the client, so a start that fails on either does not wait for
  // the slot.
  const std::string slot = local_craftax_slot_url();
  const std::string h = short_id();
  std::optional<std::string> corpus;
  // Unset, blank and invalid UTF-8 all leave the corpus empty, and the start goes on without a
  // path. The text is copied at once, since getenv's pointer may not outlive a change to the
  // environment.
  if (const char* value = std::getenv("ORVEX_SFT_TRAIN_JSONL"); value && is_valid_utf8(value) && !is_blank(value)) {
    corpus = std::string(trim(value));
  }
  RunPlan plan;
  plan.recipe_id = kCraftaxRecipe;
  plan.run_id = "sft_craftax_nemo_" + h;
  plan.training_file_id = "file_train_" + h;
  plan.algorithm_version = "craftax-nemotron-nano-tinker-v1";
  plan.objective = "Craftax Nemotron 3.5 Lightning Tinker SFT \u00b7 streamed from public Optimizers";
  plan.project_ref = "craftax@nemotron-nano-tinker";
  plan.backend = "tinker";
  plan.base_model = base_model;
  plan.slot_url = slot;
  plan.slot_label = "Craftax local slot";
  plan.world_ref = "world:craftax";
  // These steps and the count below only describe the run in its summary. The configuration text
  // is rendered without them, so a change of schedule has to be made there too. The last
  // checkpoint falls on the last training step, 66.
  plan.checkpoint_steps = json::array({16, 33, 66});
  plan.training_steps = 66;
  std::string config = craftax_nemotron_config_toml(plan.run_id, plan.training_file_id, base_model, slot, corpus);
  return create_and_spawn(service, request, plan, std::move(client), std::move(config), std::move(options));
}

RunOutcome start_banking77(const OptimizerService& service, const OptimizerRecipeRunRequest& request,
                           WorkerOptions options) {
  const std::string base_model = TinkerBaseModelCatalog::load().resolve(request.base_model);
  cloud::SftOptimizerClient client = cloud::SftOptimizerClient::from_env();
  std::string shard = request.dataset_shard ? std::string(trim(*request.dataset_shard)) : std::string();
  // A missing, empty or blank shard in the request all end here as "train_a".
  if (shard.empty()) shard = "train_a";
  // This also checks the name, before it becomes part of the ids below: any shard but train_a and
  // train_b throws here.
  const std::filesystem::path shard_file = materialize_banking77_shard(shard);
  const std::string container = banking77_slot_url();
  const std::string h = short_id();
  RunPlan plan;
  plan.recipe_id = kBanking77Recipe;
  // With shard "train_b" and h "1a2b3c4d" the run is "sft_banking77_train_b_1a2b3c4d" and its file
  // "file_train_banking77_train_b_1a2b3c4d".
  plan.run_id = "sft_banking77_" + shard + "_" + h;
  plan.training_file_id = "file_train_banking77_" + shard + "_" + h;
  plan.algorithm_version = "banking77-nemotron-lightning-tinker-v1";
  plan.objective = "Banking77 intent SFT \u00b7 hosted Tinker \u00b7 banking77_classify checkpoint campaigns";
  plan.project_ref = "banking77@nemotron-lightning-tinker";
  plan.backend = "tinker";
  plan.base_model = base_model;
  plan.shard = shard;
  plan.slot_url = container;
  plan.slot_label = "banking77_classify container";
  plan.world_ref = "world:banking77@heldout";
  // Shown in the summary only, as for Craftax; no training step count is set, so the summary has
  // no "trainingSteps".
  plan.checkpoint_steps = json::array({10, 20, 30});
  // The data root may hold bytes that are not UTF-8; the lossy conversion keeps them out of the
  // configuration text.
  std::string config = banking77_config_toml(plan.run_id, plan.training_file_id, base_model, container,
                                             utf8_lossy(shard_file.string()));
  return create_and_spawn(service, request, plan, std::move(client), std::move(config), std::move(options));
}

bool is_hosted_sft_run(const OptimizerRunRecord& run) {
  if (run.source != "hosted" || run.algorithm_id != "sft" || !run.summary.is_object()) return false;
  auto recipe = run.summary.find("recipeId");
  // The type is tested before the value is read, so a summary with a missing or non-string
  // "recipeId" answers false instead of throwing.
  return recipe != run.summary.end() && recipe->is_string() && is_hosted_sft_recipe(recipe->get<std::string>());
}

// A failed request throws out of the pass. Pages stored by then stay, and the next pass reads on
// after them, since its cursor comes from the store.
OptimizerRunRecord reconcile_persisted(const OptimizerService& shared, const std::string& run_id) {
  // The helpers below take a service they can change, hence the copy of the const one.
  OptimizerService service = shared;
  OptimizerRunRecord run = service.get(run_id);
  // While its worker lives the run is the worker's: it alone reads the service for the run and
  // ends it. The pass is for runs an earlier application left.
  if (!is_hosted_sft_run(run) || is_finished_status(run.status) || service.worker_owns_run(run_id)) return run;
  // Made only now, so a run returned above needs no service configuration.
  const cloud::SftOptimizerClient client = cloud::SftOptimizerClient::from_env();
  // A worker followed again at start-up meanwhile waits for this pass, and goes on after it.
  std::shared_ptr<std::mutex> work = service.run_work_lock(run_id);
  std::lock_guard hold(*work);
  // The first check was made without the lock. While this call waited for it, the run may have
  // ended or gained a worker, so both are asked again on a fresh record.
  if (run = service.get(run_id); is_finished_status(run.status) || service.worker_owns_run(run_id)) return run;
  std::uint64_t cursor = service.source_cursor(run_id);
  // With 4500 events waiting the pages hold 2000, 2000 and 500, and the third ends the loop; with
  // exactly 4000 a third, empty page does. The cursor is shared, so a second call goes on where
  // the first stopped.
  const auto drain = [&] {
    while (ingest_event_page(service, run_id, client.optimizer_events_after(run_id, cursor, kReconcilePage), "sft",
                             cursor) >= kReconcilePage) {
    }
  };
  const bool was_given_up = given_up(run);
  ServiceFollower follower(service, run_id, kServiceName, cloud::RetryPolicy{});
  drain();
  const json reply = client.get_run(run_id);
  // A reply without a status string reads as "running", so an odd answer cannot end the run.
  const std::string status = service_status(reply);
  if (is_terminal_service_status(status)) {
    // The service writes its last events before its status turns final: a status read after the
    // pages may be newer than they are.
    drain();
    std::optional<std::string> error;
    // Only a string is taken. Without one, a failed or cancelled ending falls back on the status
    // word as its message, unless the run already has an error.
    if (auto found = reply.find("error"); found != reply.end() && found->is_string()) error = found->get<std::string>();
    // Comes before the ending is written, as in the worker, so that the ending does not speak of a
    // service that is not answering.
    follower.answered();
    persist_remote_terminal(service, run_id, status, error);
  } else if (was_given_up) {
    // Its worker gave the run up and asked the service to cancel it, unconfirmed: the service
    // answers again and the run still runs there, so the cancel is asked again.
    give_up(service, client, run_id, follower);
  } else {
    // Still going on at the service and not given up: the run stays unfinished, with what its new
    // events brought.
    follower.answered();
  }
  // Read again, because the record in hand dates from before the pages and the ending were stored.
  return service.get(run_id);
}

RecipeFamily family() {
  RecipeFamily row;
  row.name = "hosted_sft";
  row.catalog = recipe_catalog;
  row.starts = is_hosted_sft_recipe;
  // A lambda, because start has a third parameter whose default is not part of its type; runs
  // begun through the table get default worker options.
  row.start = [](const OptimizerService& service, const OptimizerRecipeRunRequest& request) {
    return start(service, request);
  };
  row.reconciles = is_hosted_sft_run;
  row.reconcile = reconcile_persisted;
  // A resumed worker gets no configuration text, so it skips the submission and goes straight to
  // following the run.
  row.resume = resume_hosted_worker;
  row.run_roots = [] { return std::vector<std::filesystem::path>{}; };
  return row;
}

}  // namespace orvex::optimizers::hosted_sft
