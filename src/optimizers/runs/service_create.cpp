// Run creation: the dispatch over the sources of a new run, the approval of a cloud run's paid
// compute, plain local runs and the seeding of the demonstration fixtures.
#include "core/error.h"
#include "core/ids.h"
#include "core/text.h"
#include "core/time.h"
#include "optimizers/runs/cloud_mirror.h"
#include "optimizers/runs/fixtures.h"
#include "optimizers/runs/fold.h"
#include "optimizers/runs/normalize.h"
#include "optimizers/runs/recipe_start.h"
#include "optimizers/runs/relationships.h"
#include "optimizers/runs/service.h"
#include "optimizers/runs/store.h"

namespace orvex::optimizers {

using nlohmann::json;

namespace {

bool selects_cloud(const OptimizerCreateRequest& request) {
  return !request.seed_fixture && !request.local_path && ascii_lower(request.source.value_or("local")) == "cloud";
}

}  // namespace

RunOutcome OptimizerService::create(const OptimizerCreateRequest& request, const PaidComputeApprover& approve) const {
  if (request.summary && request.summary->is_object()) {
    for (std::string_view key : kApplicationSummaryKeys) {
      if (request.summary->contains(key)) {
        throw Error("summary key `" + std::string(key) + "` is set by the application");
      }
    }
  }
  if (!selects_cloud(request)) return create_internal(request);

  // A cloud run spends the user's money: nothing is sent before the user approved every budget
  // its configuration declares, and the run is held to what the approval showed.
  if (!request.cloud_config || request.cloud_config->is_null()) throw Error("cloud create requires cloudConfig");
  const CloudBudget budget = cloud_config_budget(*request.cloud_config);
  const approvals::PaidComputeCap& cap = budget.cap;
  if (!is_enforceable(cap)) {
    throw Error(
        "cloud optimizer configuration does not declare an enforceable paid-compute cap; declare its budget "
        "(max_usd or max_rollouts)");
  }
  if (!approve) throw Error("cloud optimizer runs need the user's paid-compute approval");
  const std::string algorithm = normalize_algorithm_id(request.algorithm_id);
  approvals::PaidCompute asked;
  asked.operation = "optimizer.cloud.create";
  asked.parameters = json{{"algorithmId", algorithm},
                          {"runId", request.id ? json(*request.id) : json(nullptr)},
                          {"projectRef", request.project_ref ? json(*request.project_ref) : json(nullptr)},
                          {"budgets", budget.declared_json()}};
  asked.estimated_cost_usd_micros = cap.max_cost_usd_micros;
  asked.requested_cap = cap;
  asked.requesting_agent = requesting_agent(trimmed_session(request.session_ref));
  const PaidComputeGrant grant = approve(asked);
  if (lowers_cap(cap, grant.cap)) {
    throw Error("a cloud optimizer run cannot be held to a lower cap than its configuration declares");
  }
  // The grant records what the card showed: the cap and every declared budget.
  json approval = paid_compute_approval_record(grant);
  approval["budgets"] = budget.declared_json();
  return create_cloud(request, approval);
}

RunOutcome OptimizerService::create_internal(const OptimizerCreateRequest& request) const {
  // A run id names folders and travels in URLs: the area's one rule, before anything is stored.
  if (request.id) validate_optimizer_run_id(*request.id);
  if (request.seed_fixture) return seed_fixture(*request.seed_fixture, request.session_ref);
  if (request.local_path) {
    OptimizerImportLocalRequest import;
    import.path = *request.local_path;
    import.session_ref = request.session_ref;
    import.open_visual = request.open_visual;
    return import_local(import);
  }
  if (selects_cloud(request)) throw Error("cloud optimizer runs need the user's paid-compute approval");
  return create_local(request);
}

RunOutcome OptimizerService::create_local(const OptimizerCreateRequest& request) const {
  const std::string algorithm = normalize_algorithm_id(request.algorithm_id);
  if (algorithm == "unknown") throw Error("algorithm_id is required");

  OptimizerRunRecord run;
  run.schema_version = std::string(kRunSchema);
  run.id = request.id ? *request.id : "opt_" + uuid_v4();
  run.algorithm_id = algorithm;
  run.algorithm_version = request.algorithm_version;
  run.status = "queued";
  run.source = request.source.value_or("local");
  run.objective = request.objective;
  run.project_ref = request.project_ref;
  run.session_ref = request.session_ref;
  run.created_at = time::now_rfc3339();
  run.capabilities = request.capabilities.value_or(OptimizerCapabilities::for_algorithm(algorithm));
  run.execution_bindings = request.execution_bindings.value_or(std::vector<OptimizerExecutionBinding>{});
  run.input_refs = request.input_refs.value_or(std::vector<OptimizerResourceRef>{});
  run.summary = request.summary && !request.summary->is_null() ? *request.summary : json::object();

  storage::AppEvent created = database().run_transaction([&](storage::Connection& conn) {
    // A new run never takes over a stored one: its events, cursor and edges belong to that run.
    if (conn.query_optional<std::int64_t>("SELECT 1 FROM optimizer_runs WHERE id = ?1", run.id)) {
      throw Error("optimizer run `" + run.id + "` already exists");
    }
    upsert_run(conn, run);
    if (run.session_ref) {
      insert_relationship(conn, OptimizerRelationship{"optimizer", run.id, "started_from", "session",
                                                      *run.session_ref, json::object()});
    }
    storage::EventAppend append;
    append.kind = "optimizer.run.created";
    append.source = storage::EventSource::System;
    append.session_id = run.session_ref;
    append.payload = json{{"optimizerRunId", run.id}, {"algorithmId", run.algorithm_id}, {"status", run.status}};
    return storage::append_event(conn, append, session_placeholder());
  });

  if (request.open_visual.value_or(true)) run = open_visual_in_session(run.id, std::nullopt).run;
  return RunOutcome{std::move(run), std::move(created)};
}

RunOutcome OptimizerService::seed_fixture(const std::string& name, const std::optional<std::string>& session_ref) const {
  FixtureRun fixture = fixture_by_name(name, session_ref);
  OptimizerRunRecord& fresh = fixture.first;
  const std::vector<OptimizerEventEnvelope>& events = fixture.second;
  database().run_transaction([&](storage::Connection& conn) {
    // A seeded run starts over from its fixed record, but keeps the live visual it already has,
    // so seeding again reuses that visual instead of leaving it behind and making another.
    if (conn.query_optional<std::int64_t>("SELECT 1 FROM optimizer_runs WHERE id = ?1", fresh.id)) {
      fresh.visual_refs = load_run(conn, fresh.id).visual_refs;
    }
    upsert_run(conn, fresh);
    upsert_event_cursor(conn, fresh.id, 0, fresh.created_at);
    // The append below stores and folds the fixed events again. An event already stored would
    // be neither, so the reset record would stay unfolded: the earlier copies go.
    conn.execute("DELETE FROM optimizer_events WHERE optimizer_run_id = ?1", fresh.id);
  });
  AppendOutcome appended = append(fresh.id, events);
  RunOutcome opened = open_visual_in_session(fresh.id, std::nullopt);
  return RunOutcome{std::move(opened.run), std::move(appended.event)};
}

}  // namespace orvex::optimizers
