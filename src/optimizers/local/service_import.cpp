// OptimizerService::import_local: an optimizer run read from a workspace folder or events file
// becomes a stored run, its events appended through the ordinary append.
#include <algorithm>
#include <filesystem>

#include "core/error.h"
#include "core/time.h"
#include "core/worker_pool.h"
#include "optimizers/cloud/hosted_client.h"
#include "optimizers/hosted_vask/state_events.h"
#include "optimizers/local/local_import.h"
#include "optimizers/runs/normalize.h"
#include "optimizers/runs/relationships.h"
#include "optimizers/runs/service.h"
#include "optimizers/runs/store.h"

namespace orvex::optimizers {

namespace {

// Reads the feed on a task thread: inline when the caller already is one (a page command),
// else on one of the process pool's, so that no other thread waits on the file system.
local::LocalOptimizerImport read_feed(const std::string& path, const std::optional<std::filesystem::path>& root) {
  if (on_task_thread()) return local::import_local_path(path, root);
  return process_pool().spawn_blocking([&] { return local::import_local_path(path, root); }).get();
}

OptimizerRunRecord imported_record(const local::LocalOptimizerImport& feed, const std::string& algorithm_id,
                                   const std::optional<std::string>& session_ref, const std::string& now) {
  OptimizerRunRecord run;
  run.schema_version = "optimizer_run.v1";
  run.id = feed.source_run_id;
  run.algorithm_id = algorithm_id;
  run.status = "running";
  run.source = "local";
  run.objective = feed.description;
  run.session_ref = session_ref;
  run.created_at = now;
  run.started_at = now;
  run.cursor_seq = 0;
  run.capabilities = OptimizerCapabilities::for_algorithm(algorithm_id);
  OptimizerResourceRef input;
  input.kind = "local_path";
  input.id = feed.source_path;
  input.role = "event_feed";
  input.title = "Local optimizer workspace";
  input.metadata = nlohmann::json::object();
  run.input_refs.push_back(std::move(input));
  run.summary = nlohmann::json{{"importedFrom", feed.source_path}};
  return run;
}

// The feed a stored run was imported from: its "event_feed" input (the fold never changes a
// run's inputs, whatever its events put into the summary); none for a run that was not imported.
std::optional<std::string> imported_from(const OptimizerRunRecord& run) {
  for (const OptimizerResourceRef& input : run.input_refs) {
    if (input.kind == "local_path" && input.role == "event_feed") return input.id;
  }
  return std::nullopt;
}

// The one run the envelopes name. Events that name their own run make it the run's id (a
// workspace folder is often named otherwise); events naming two runs are refused.
std::string named_run(const std::vector<OptimizerEventEnvelope>& envelopes) {
  const std::string& first = envelopes.front().optimizer_run_id;
  for (const OptimizerEventEnvelope& envelope : envelopes) {
    if (envelope.optimizer_run_id != first) throw Error("event optimizer_run_id mismatch");
  }
  return first;
}

}  // namespace

RunOutcome OptimizerService::import_local(const OptimizerImportLocalRequest& request,
                                          const std::optional<std::filesystem::path>& allowed_root) const {
  local::LocalOptimizerImport feed = read_feed(request.path, allowed_root);
  validate_optimizer_run_id(feed.source_run_id);
  const std::string algorithm_id = normalize_algorithm_id(feed.algorithm_id);
  const std::vector<OptimizerEventEnvelope> envelopes = normalize_events(feed.events, feed.source_run_id, algorithm_id);
  if (envelopes.empty()) throw Error("no normalizable events found at " + request.path);
  // Checked before anything is stored: the append would refuse events of another run after the
  // run was written.
  feed.source_run_id = named_run(envelopes);
  validate_optimizer_run_id(feed.source_run_id);

  OptimizerRunRecord run = imported_record(feed, algorithm_id, request.session_ref, time::now_rfc3339());
  database().run_transaction([&](storage::Connection& conn) {
    std::optional<OptimizerRunRecord> stored;
    try {
      stored = load_run(conn, run.id);
    } catch (const Error& e) {
      if (e.message() != "optimizer run not found") throw;
    }
    if (stored) {
      // Only a run imported from this same feed is imported again: its events are read afresh
      // from the feed, and its live visual stays its visual. A run of the same id from elsewhere
      // (another workspace's folder of the same name, a recipe run) is never replaced.
      const std::optional<std::string> source = imported_from(*stored);
      if (!source) throw Error("optimizer run `" + run.id + "` already exists");
      if (*source != feed.source_path) {
        throw Error("optimizer run `" + run.id + "` already exists, imported from " + *source);
      }
      run.visual_refs = stored->visual_refs;
      conn.execute("DELETE FROM optimizer_events WHERE optimizer_run_id = ?1", run.id);
    }
    upsert_run(conn, run);
    upsert_event_cursor(conn, run.id, 0, run.created_at);
    if (run.session_ref) {
      insert_relationship(conn, OptimizerRelationship{"optimizer", run.id, "started_from", "session", *run.session_ref,
                                                      nlohmann::json::object()});
    }
  });

  // A ro-ro run gets the hosted service's state batch with its events, in the same append: a
  // feed that ends the run takes nothing after the append that brought its ending.
  std::optional<nlohmann::json> batch;
  if (algorithm_id == "ro-ro") {
    try {
      batch = cloud::HostedOptimizerClient::from_env().state_batch(run.id, hosted_vask::kStateBatchSlices);
    } catch (const Error&) {
      // Without the hosted service the run is imported without its state batch.
    }
  }
  AppendOutcome appended = append_after_cursor(run.id, [&](const OptimizerRunRecord& stored) {
    std::vector<OptimizerEventEnvelope> events = envelopes;
    if (batch) {
      std::uint64_t last = stored.cursor_seq;
      for (const OptimizerEventEnvelope& event : events) last = std::max(last, event.sequence_number);
      events.push_back(hosted_vask::state_batch_event(run.id, last + 1, *batch, "succeeded", time::now_rfc3339()));
    }
    return events;
  });
  RunOutcome outcome{std::move(appended.run), std::move(appended.event)};

  if (request.open_visual.value_or(true)) {
    RunOutcome opened = open_visual_in_session(run.id, std::nullopt);
    outcome.run = std::move(opened.run);
    if (!outcome.event) outcome.event = std::move(opened.event);
  }
  return outcome;
}

}  // namespace orvex::optimizers
