/*
 * Binds optimizer runs to the installed runtime version and starts and ends their recipe
 * processes. pin_run carries the installed version through the spool folder on disk, then the run
 * record, then one event that announces the result. spawn_gepa_recipe reserves a slot in
 * gepa_workers_, launches without holding the lock, then fills in the process id and group;
 * terminate_gepa_recipe removes that slot, and a launch still in progress notices this when it
 * comes back to the table. gepa_workers_ and spools_ have a mutex each, and no function here holds
 * both.
 */
#include "optimizers/manager/pins.h"

#include <fcntl.h>

#include "core/error.h"
#include "core/files.h"
#include "core/json.h"
#include "core/time.h"
#include "optimizers/manager/manager.h"
#include "optimizers/manager/runtime.h"
#include "optimizers/runs/service.h"
#include "plugins/records.h"
#include "plugins/registry.h"

namespace orvex::optimizers::manager {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The id is validated before anything else because it becomes a folder name under spools; a
// rejected id throws before a folder or file exists.
OptimizerRunPin open_spool(const fs::path& home, OptimizerRunPin pin) {
  validate_optimizer_run_id(pin.optimizer_run_id);
  const fs::path spool = home / "spools" / pin.optimizer_run_id;
  create_private_folders(spool);
  // The spoolId is derived from the run id alone: run "abc" gives "optimizer_event.v1:abc",
  // whichever version it is pinned to.
  const Json identity{{"algorithmVersion", pin.algorithm_version},
                      {"digest", pin.sidecar_digest},
                      {"optimizerRunId", pin.optimizer_run_id},
                      {"recipeVersion", pin.recipe_version},
                      {"sidecarVersion", pin.sidecar_version},
                      {"spoolId", "optimizer_event.v1:" + pin.optimizer_run_id}};
  write_file_atomic(spool / "identity.json", json::dump_pretty(identity), kSecretFileMode);
  // Set only after identity.json is written, so a pin returned with a path has its identity on
  // disk.
  pin.spool_path = spool.string();
  return pin;
}

// Changes the record in memory only; the caller has to persist it. Merging a second pin replaces
// the values of the first.
void merge_pin_into_run(OptimizerRunRecord& run, const OptimizerRunPin& pin) {
  // Indexing a JSON array, string or number by a text key throws, so a summary of another type is
  // replaced by an empty object.
  if (!run.summary.is_object()) run.summary = Json::object();
  run.summary["sidecarVersion"] = pin.sidecar_version;
  run.summary["algorithmVersion"] = pin.algorithm_version;
  run.summary["recipeVersion"] = pin.recipe_version;
  run.summary["sidecarDigest"] = pin.sidecar_digest;
  run.summary["spoolPath"] = pin.spool_path;
  run.algorithm_version = pin.algorithm_version;
  // Dropping the old binding before adding the new one keeps a single "optimizer_sidecar" entry
  // after repeated pins. Bindings of other kinds stay in their order.
  std::erase_if(run.execution_bindings,
                [](const OptimizerExecutionBinding& binding) { return binding.kind == "optimizer_sidecar"; });
  OptimizerExecutionBinding binding;
  binding.kind = "optimizer_sidecar";
  binding.id = pin.sidecar_version;
  binding.label = "Desktop-managed optimizer sidecar";
  binding.status = "pinned";
  binding.metadata = Json{{"sidecarVersion", pin.sidecar_version},
                          {"algorithmVersion", pin.algorithm_version},
                          {"recipeVersion", pin.recipe_version},
                          {"digest", pin.sidecar_digest},
                          {"spoolPath", pin.spool_path}};
  run.execution_bindings.push_back(std::move(binding));
}

std::pair<OptimizerRunRecord, OptimizerRunPin> pin_run(OptimizerManager& manager, OptimizerService& service,
                                                       const std::string& run_id, const std::string& recipe_version) {
  std::optional<OptimizerSidecarVersion> installed = manager.version();
  if (!installed) throw Error("Optimizer sidecar is not installed");
  OptimizerRunRecord run = service.get(run_id);
  // A version already on the run wins: a run holding "1.2" keeps it in the pin even when the
  // installed runtime reports "1.3". Afterwards the optional is always filled, which the
  // dereference below relies on.
  if (!run.algorithm_version) run.algorithm_version = installed->algorithm_version;

  OptimizerRunPin pin;
  pin.optimizer_run_id = run_id;
  pin.sidecar_version = installed->version;
  pin.algorithm_version = *run.algorithm_version;
  pin.recipe_version = recipe_version;
  pin.sidecar_digest = installed->digest;
  // The spool is opened before the record is stored, so a failure here leaves the stored run
  // unpinned.
  pin = open_spool(manager.home(), std::move(pin));
  manager.ensure_memory_spool(run_id);

  merge_pin_into_run(run, pin);
  OptimizerRunRecord stored = service.persist_run(run);

  // The event takes the number after the run's cursor: a cursor of 41 gives 42.
  OptimizerEventEnvelope event =
      OptimizerEventEnvelope::make(run_id, run.cursor_seq + 1, run.algorithm_id, time::now_rfc3339());
  // Built from the run id alone, so pinning the same run again produces the same event id.
  event.event_id = run_id + ":sidecar-pin";
  event.event_type = "optimizer.run.pinned";
  event.level = "info";
  event.delta = Json{{"sidecarVersion", pin.sidecar_version},
                     {"algorithmVersion", pin.algorithm_version},
                     {"recipeVersion", pin.recipe_version},
                     {"sidecarDigest", pin.sidecar_digest},
                     {"spoolPath", pin.spool_path}};
  event.snapshot = Json{{"summary", stored.summary}};
  event.raw = Json{{"sidecarVersion", pin.sidecar_version},
                   {"algorithmVersion", pin.algorithm_version},
                   {"recipeVersion", pin.recipe_version}};
  OptimizerRunRecord appended = service.append_events(run_id, {event});
  return {std::move(appended), std::move(pin)};
}

std::optional<std::string> active_run_for_version(const std::vector<OptimizerRunRecord>& runs,
                                                  const std::string& version) {
  for (const OptimizerRunRecord& run : runs) {
    if (!run.summary.is_object()) continue;
    auto pinned = run.summary.find("sidecarVersion");
    // The match is exact text, so "1.2" does not match "1.2.0". A run without a textual version in
    // its summary is passed over.
    if (pinned == run.summary.end() || !pinned->is_string() || pinned->get<std::string>() != version) continue;
    if (run.status == "starting" || run.status == "running" || run.status == "queued" || run.status == "paused") {
      return run.id;
    }
  }
  return std::nullopt;
}

Child launch_gepa_recipe_process(const fs::path& home, const std::string& version, const fs::path& working_dir,
                                 const fs::path& config_path, UniqueFd std_out, UniqueFd std_err,
                                 const std::string& openai_key, const std::string& mark_owner) {
  return with_context("launch Desktop-managed Banking77 GEPA recipe", [&] {
    std::vector<std::string> argv = optimizer_command(home, version);
    argv.insert(argv.end(), {"gepa", "run", "--config", config_path.string()});
    SpawnOptions options;
    options.cwd = working_dir;
    // The filter runs before the two variables are set, so openai_key is added to an already
    // filtered environment.
    strip_secret_environment(options);
    keep_runtime_tree_unwritten(options);
    options.set_env("GEPA_HOME", (home / "runtime" / "gepa-home").string());
    options.set_env("OPENAI_API_KEY", openai_key);
    options.std_in = Stdio::null();
    // get() leaves ownership with the two parameters: they stay open across the spawn call and
    // close this process's copies on return or throw.
    options.std_out = Stdio::fd(std_out.get());
    options.std_err = Stdio::fd(std_err.get());
    // A group of its own lets a later termination also reach the processes the recipe started.
    options.group = ProcessGroup::own;
    options.kill_on_drop = true;
    options.mark_owner = mark_owner;
    return spawn(argv, options);
  });
}

// --- the manager's recipe table ----------------------------------------------------------------

void OptimizerManager::ensure_memory_spool(const std::string& run_id) {
  std::lock_guard lock(spools_mutex_);
  // An existing spool is left untouched, so both pin_run and spawn_gepa_recipe can call this for
  // the same run.
  spools_.try_emplace(run_id);
}

bool OptimizerManager::has_memory_spool(const std::string& run_id) {
  std::lock_guard lock(spools_mutex_);
  return spools_.contains(run_id);
}

// Test and insertion happen under one lock, so of two simultaneous starts for a run only one gets
// true. The new entry has no pid, which marks a process still starting.
bool OptimizerManager::reserve_gepa_slot(const std::string& run_id) {
  std::lock_guard lock(gepa_workers_mutex_);
  return gepa_workers_.try_emplace(run_id).second;
}

Child OptimizerManager::spawn_gepa_recipe(const std::string& run_id, const fs::path& working_dir,
                                          const fs::path& config_path, UniqueFd std_out, UniqueFd std_err,
                                          const std::string& openai_key, const std::string& mark_owner) {
  validate_optimizer_run_id(run_id);
  if (!runtime_attached()) {
    throw Error(
        "optimizer sidecar is not running; the Optimizers plugin must be started before spawning a GEPA recipe");
  }
  std::optional<OptimizerSidecarVersion> installed = version();
  if (!installed) throw Error("Optimizer sidecar is not installed");
  if (!reserve_gepa_slot(run_id)) throw Error("GEPA recipe for `" + run_id + "` is already running");
  ensure_memory_spool(run_id);

  Child child = [&] {
    try {
      return launch_gepa_recipe_process(home_, installed->version, working_dir, config_path, std::move(std_out),
                                        std::move(std_err), openai_key, mark_owner);
    } catch (...) {
      // Gives the slot back after a failed launch; otherwise the next start would be refused as
      // already running.
      std::lock_guard lock(gepa_workers_mutex_);
      gepa_workers_.erase(run_id);
      throw;
    }
  }();
  const pid_t pid = child.pid();
  if (pid <= 0) throw Error("spawned GEPA recipe omitted its process id");
  {
    std::lock_guard lock(gepa_workers_mutex_);
    auto entry = gepa_workers_.find(run_id);
    // The slot may have gone during the launch, when terminate_gepa_recipe removed it, or may
    // already carry another process's pid. In both cases this child is not recorded.
    if (entry != gepa_workers_.end() && !entry->second.pid) {
      entry->second.pid = static_cast<std::uint32_t>(pid);
      entry->second.group = child.group();
      return child;
    }
  }
  // No table entry leads to this child, so terminate_gepa_recipe could not reach it and it has to
  // be ended here.
  terminate_child(child, options_.kill_pause);
  throw Error("GEPA supervisor drained `" + run_id + "` while its process was starting");
}

void OptimizerManager::terminate_gepa_recipe(const std::string& run_id) {
  ChildGroup group;
  {
    std::lock_guard lock(gepa_workers_mutex_);
    auto entry = gepa_workers_.find(run_id);
    if (entry == gepa_workers_.end()) return;
    // The group is copied out so that the wait of up to kill_pause happens after the lock is
    // released. For a run still starting it is empty, and erasing the entry is what makes
    // spawn_gepa_recipe end the child.
    group = entry->second.group;
    gepa_workers_.erase(entry);
  }
  // Through the child's own group handle: after the worker took the status, only what the
  // group held at the reap is reached, never a group that got the id later.
  end_child_groups({group}, options_.kill_pause);
}

// --- the readiness gate -------------------------------------------------------------------------

void require_plugin_ready(OptimizerManager& manager) {
  if (!plugins::optimizers_plugin_enabled()) throw plugins::plugin_not_ready_error({"disabled", "enable"});
  OptimizerSidecarStatus last;
  if (manager.runtime_attached()) {
    last = manager.status();
    if (last.phase == "ready") return;
    last = manager.status();
  } else {
    last = manager.status();
  }
  // A missing installation is reported ahead of the phase, since starting cannot help without one.
  // With a version present and phase "stopped", the error carries "stopped" and "start".
  if (!last.version) throw plugins::plugin_not_ready_error({"not_installed", "install"});
  throw plugins::plugin_not_ready_error({last.phase, "start"});
}

}  // namespace orvex::optimizers::manager
