#include "optimizers/hosted_vask/start.h"

#include <mutex>
#include <utility>

#include "core/error.h"
#include "core/ids.h"
#include "optimizers/hosted_vask/craftax_config.h"
#include "optimizers/hosted_vask/recipe.h"
#include "optimizers/hosted_vask/state_events.h"
#include "optimizers/hosted_vask/worker.h"
#include "optimizers/runs/controls.h"
#include "optimizers/runs/following.h"
#include "optimizers/runs/ingest.h"

namespace orvex::optimizers::hosted_vask {

using nlohmann::json;

namespace {

OptimizerCreateRequest create_request(const OptimizerRecipeRunRequest& request, const std::string& run_id,
                                      const std::string& service_url, const std::string& containers_url) {
  OptimizerCreateRequest create;
  create.algorithm_id = "ro-ro";
  create.algorithm_version = "zazeveridu-vize-hosted-vask-craftax-v1";
  create.objective = "Craftax themes \u00b7 hosted VASK search";
  create.source = "hosted";
  create.project_ref = "craftax@containers-streaming-v1";
  create.session_ref = request.session_ref;
  create.id = run_id;
  create.execution_bindings = std::vector<OptimizerExecutionBinding>{
      {"optimizers_beta", service_url, "zazeveridu-vize hosted VASK", "starting",
       json{{"recipeId", kRecipeId}, {"algorithmId", "ro-ro"}}},
      {"container_service", containers_url, "Craftax \u00b7 Containers streaming v1", "ready",
       json{{"role", "child_evaluations"},
            {"slot", "stream"},
            {"transport", "sse"},
            {"cursor", "sequence"},
            {"worldRef", "world:craftax_default@symbolic_survival"},
            {"policyRef", {{"harness", "react"}, {"config", "luna_med"}}}}},
  };
  create.input_refs = std::vector<OptimizerResourceRef>{
      {"recipe", kRecipeId, std::nullopt, "configuration", "Bounded hosted Craftax VASK",
       json{{"producer", "zazeveridu-vize"}}},
      {"environment_ref", "env:craftax_gold", std::nullopt, "evaluation", "Craftax EnvironmentService",
       json{{"generation", "containers-streaming-v1"}}},
      {"policy_ref", "luna_med", std::nullopt, "evaluation", "Craftax VASK evaluation policy",
       json{{"harness", "react"}, {"config", "luna_med"}}},
  };
  // The hosted service offers no pause: its runs are cancelled or left to finish.
  OptimizerCapabilities capabilities;
  capabilities.cancel = true;
  capabilities.stream_events = true;
  capabilities.state_slices = true;
  capabilities.candidates = true;
  capabilities.checkpoints = true;
  capabilities.checkpoint_evaluations = true;
  capabilities.local_slot_binding = true;
  create.capabilities = capabilities;
  create.summary = json{{"recipeId", kRecipeId},
                        {"producer", "zazeveridu-vize"},
                        {"task", "craftax"},
                        {"containersUrl", containers_url},
                        {"streamingContract", "containers-streaming-v1"}};
  create.open_visual = request.open_visual.value_or(true);
  return create;
}


}  // namespace

std::string new_run_id() { return "vask_craftax_" + uuid_v4_simple().substr(0, 8); }

RunOutcome start(const OptimizerService& service, const OptimizerRecipeRunRequest& request, WorkerOptions options) {
  if (request.recipe_id != kRecipeId) throw Error("unknown hosted VASK recipe: " + request.recipe_id);
  cloud::HostedOptimizerClient client = cloud::HostedOptimizerClient::from_env();
  const std::string containers_url = craftax_containers_url();
  const std::string run_id = new_run_id();
  json config = craftax_config(run_id, containers_url);
  // The switch comes first: from the moment the run exists it is its worker's, so no refresh
  // asks the service about it before the worker has submitted it.
  auto [sender, receiver] = make_cancel_switch();
  service.register_local_recipe(run_id, std::move(sender));
  RunOutcome outcome;
  try {
    outcome = service.create_internal(create_request(request, run_id, client.base_url(), containers_url));
  } catch (...) {
    service.unregister_local_recipe(run_id);
    throw;
  }
  spawn_worker(service, std::move(client), run_id, std::move(config), std::move(receiver), std::move(options));
  return outcome;
}

bool is_hosted_vask_run(const OptimizerRunRecord& run) {
  if (!run.summary.is_object()) return false;
  auto recipe = run.summary.find("recipeId");
  return recipe != run.summary.end() && recipe->is_string() && *recipe == kRecipeId;
}

OptimizerRunRecord reconcile_persisted(const OptimizerService& shared, const std::string& run_id) {
  OptimizerService service = shared;
  OptimizerRunRecord run = service.get(run_id);
  if (!is_hosted_vask_run(run) || is_finished_status(run.status)) return run;
  // While its worker lives the run is the worker's: it alone reads the service for the run and
  // ends it, and a refresh shows what it stored.
  if (service.worker_owns_run(run_id)) return run;
  const cloud::HostedOptimizerClient client = cloud::HostedOptimizerClient::from_env();

  // A worker followed again at start-up meanwhile waits for this pass, and goes on after it.
  std::shared_ptr<std::mutex> work = service.run_work_lock(run_id);
  std::lock_guard hold(*work);
  if (run = service.get(run_id); is_finished_status(run.status) || service.worker_owns_run(run_id)) return run;
  // The pass ends the run as the worker would: the service's finish event only reports, and the
  // ending comes once the status says how the run ended, after every event written before it.
  const bool was_given_up = given_up(run);
  ServiceFollower follower(service, run_id, kServiceName, cloud::RetryPolicy{});
  WorkerOwnedAppender owned(service);
  drain_event_pages(owned, service, client, run_id);
  const ServiceRun seen = read_service_run(client, run_id);
  // The service writes its last events before its status turns final: a status read after the
  // pages may be newer than they are.
  if (seen.finished()) drain_event_pages(owned, service, client, run_id);
  const std::optional<json> batch = fetch_state_batch(client, run_id);
  // Only a batch that differs from the last one stored adds an event, however often the run is
  // refreshed.
  if (batch && state_batch_changed(service, run_id, *batch, seen.status)) {
    append_state_batch(service, run_id, *batch, seen.status);
  }
  if (seen.finished()) {
    follower.answered();
    append_terminal(service, run_id, seen.terminal_status(), seen.error);
  } else if (was_given_up) {
    // Its worker gave the run up and asked the service to cancel it, unconfirmed: the service
    // answers again and the run still runs there, so the cancel is asked again.
    give_up(service, client, run_id, follower);
  } else {
    follower.answered();
  }
  return service.get(run_id);
}

RecipeFamily family() {
  RecipeFamily row;
  row.name = "hosted_vask";
  row.catalog = [] { return std::vector<json>{recipe_catalog()}; };
  row.starts = [](std::string_view recipe_id) { return recipe_id == kRecipeId; };
  row.start = [](const OptimizerService& service, const OptimizerRecipeRunRequest& request) {
    return start(service, request);
  };
  // What the start needs is checked before anything is asked: the service's client and the
  // Craftax containers endpoint. The cap covers the configuration's rollouts rather than the
  // entry's listed ones.
  row.approval_request = [](const OptimizerService&, const json&, const OptimizerRecipeRunRequest&) {
    (void)cloud::HostedOptimizerClient::from_env();
    (void)craftax_containers_url();
    const StartApproval approval = start_approval();
    RecipeApprovalRequest asked;
    asked.cap.max_rollouts = approval.max_rollouts;
    asked.credential_names = approval.credential_names;
    return asked;
  };
  row.reconciles = is_hosted_vask_run;
  row.reconcile = reconcile_persisted;
  row.resume = resume_worker;
  row.run_roots = [] { return std::vector<std::filesystem::path>{}; };
  return row;
}

}  // namespace orvex::optimizers::hosted_vask
