// OptimizerManager's runtime life cycle: start behind the authenticating proxy, the capability
// handshake, stop and abort, and uninstall.
#include <fcntl.h>

#include <thread>

#include "core/error.h"
#include "core/files.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/private_files.h"
#include "core/process.h"
#include "core/process_records.h"
#include "core/report.h"
#include "ipc/json_server.h"
#include "optimizers/manager/manager.h"
#include "optimizers/manager/pins.h"
#include "optimizers/manager/runtime.h"
#include "optimizers/runs/models.h"

namespace orvex::optimizers::manager {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// The runtime service's processes carry this owner's mark and are recorded in this file of the
// home, which only the application writes.
constexpr const char* kRuntimeProcessOwner = "optimizer-runtime";
constexpr const char* kRuntimeProcessRecords = "runtime-processes.jsonl";

std::string duration_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + "s";
  return std::to_string(limit.count()) + "ms";
}

}  // namespace

bool OptimizerManager::runtime_attached() {
  std::lock_guard lock(runtime_slot_mutex_);
  return runtime_slot_.has_value();
}

std::optional<std::pair<std::string, std::string>> OptimizerManager::runtime_coordinates() {
  std::lock_guard lock(runtime_slot_mutex_);
  if (!runtime_slot_) return std::nullopt;
  return std::pair{runtime_slot_->base_url, runtime_slot_->api_key};
}

std::optional<pid_t> OptimizerManager::runtime_process_group() {
  std::lock_guard lock(runtime_slot_mutex_);
  if (!runtime_slot_ || !runtime_slot_->child || !runtime_slot_->child->valid()) return std::nullopt;
  return runtime_slot_->child->pgid();
}

Json OptimizerManager::fetch_handshake_capabilities() {
  std::optional<std::pair<std::string, std::string>> coordinates = runtime_coordinates();
  if (!coordinates) throw Error("optimizer runtime disappeared before handshake");
  const std::string& base_url = coordinates->first;
  const std::string& api_key = coordinates->second;
  http::Response answer = with_context("read optimizer capability handshake", [&] {
    return http_client_.send(http::Request::get(base_url + "/v1/optimizer/capabilities").bearer(api_key));
  });
  if (!answer.ok()) {
    const std::string detail = upstream_failure_detail(answer, api_key);
    if (answer.status == 404) {
      throw Error(
          "optimizer_capability_route_missing: this sidecar version does not serve /v1/optimizer/capabilities; "
          "install a version that does (" +
          detail + ")");
    }
    throw Error("optimizer capability handshake failed: " + detail);
  }
  Json body = with_context("parse optimizer capability handshake", [&] { return json::parse_value(answer.body); });
  return check_capabilities(std::move(body));
}

void OptimizerManager::store_handshake_capabilities(const Json& capabilities) {
  write_secret(home_ / "capabilities.json", json::dump_pretty(capabilities), false);
}

void OptimizerManager::abort_runtime() {
  clear_env_sh(home_);
  std::vector<ChildGroup> groups;
  {
    std::lock_guard lock(gepa_workers_mutex_);
    for (const auto& [run_id, state] : gepa_workers_) {
      if (state.pid) groups.push_back(state.group);
    }
    gepa_workers_.clear();
  }
  end_child_groups(groups, options_.kill_pause);

  std::lock_guard lock(runtime_slot_mutex_);
  std::optional<SidecarRuntime> taken = std::move(runtime_slot_);
  runtime_slot_.reset();
  if (!taken) return;
  if (taken->proxy_task) taken->proxy_task->stop();
  if (taken->child) terminate_child(*taken->child, options_.kill_pause);
}

OptimizerSidecarStatus OptimizerManager::stop_runtime() {
  std::lock_guard lifecycle(lifecycle_lock_);
  abort_runtime();
  return refresh();
}

OptimizerSidecarStatus OptimizerManager::start_runtime() {
  std::lock_guard lifecycle(lifecycle_lock_);
  std::optional<std::string> selected = read_selected_version(home_);
  if (!selected) throw Error("Optimizer sidecar is not installed");
  const OptimizerSidecarVersion record = load_verified_manifest(home_, home_ / "versions" / *selected);
  // The folder verified is the folder that runs: its manifest must name the selection itself.
  if (record.version != *selected) {
    throw Error("optimizer sidecar folder `" + *selected + "` holds the manifest of version `" + record.version +
                "`; install the version again to repair it");
  }

  if (std::optional<OptimizerSidecarStatus> running = probe()) {
    if (running->version == record.version) {
      set_status(std::move(*running));
      return status();
    }
  }
  // Whatever is still held (another version, or a runtime that no longer answers) goes whole:
  // its proxy stops accepting and its env.sh is removed before the new one starts.
  if (runtime_attached()) abort_runtime();

  OptimizerSidecarStatus starting;
  starting.phase = "starting";
  starting.version = record.version;
  starting.digest = record.digest;
  starting.detail = "Starting optimizer sidecar\u2026";
  set_status(starting);

  // Every failure from here publishes "error" with its detail; what was spawned is ended.
  auto fail = [&](const std::string& detail) {
    OptimizerSidecarStatus failed = starting;
    failed.phase = "error";
    failed.detail = detail;
    set_status(std::move(failed));
  };

  std::string api_key;
  try {
    make_private_home();
    api_key = ensure_api_key(home_);
    LaunchedUpstream upstream = launch_upstream(record);
    ipc::LoopbackListener listener = with_context(
        "bind optimizer sidecar auth proxy", [] { return ipc::LoopbackListener::bind(proxy_port()); });
    const std::string base_url = "http://127.0.0.1:" + std::to_string(listener.port());
    std::unique_ptr<ipc::LoopbackServer> proxy = serve_sidecar_proxy(
        std::move(listener), ProxyConfig{api_key, upstream.url, health_body(record), http_client_});
    SidecarRuntime runtime;
    runtime.proxy_task = std::move(proxy);
    runtime.log = std::move(upstream.log);
    runtime.child = std::move(upstream.child);
    runtime.base_url = base_url;
    runtime.api_key = api_key;
    runtime.version = record.version;
    runtime.digest = record.digest;
    std::lock_guard lock(runtime_slot_mutex_);
    runtime_slot_ = std::move(runtime);
  } catch (...) {
    Error error = to_error(std::current_exception());
    fail(diagnostic_error_message(error));
    throw error;
  }

  const std::string runtime_epoch = uuid_v4_simple();
  std::optional<OptimizerSidecarStatus> ready;
  for (const Clock::time_point deadline = Clock::now() + options_.readiness_timeout;;) {
    ready = probe();
    if (ready && ready->phase == "ready") break;
    if (Clock::now() >= deadline) {
      abort_runtime();
      fail("Timed out waiting for optimizer sidecar");
      throw Error("Timed out waiting for optimizer sidecar");
    }
    std::this_thread::sleep_for(options_.poll_interval);
  }

  Json capabilities;
  try {
    capabilities = fetch_handshake_capabilities();
  } catch (...) {
    Error error = to_error(std::current_exception());
    abort_runtime();
    fail("Capability check failed: " + diagnostic_error_message(error));
    throw error;
  }
  try {
    store_handshake_capabilities(capabilities);
    write_env_sh(home_, api_key, ready->base_url.value_or(""), record.version, runtime_epoch);
  } catch (...) {
    Error error = to_error(std::current_exception());
    abort_runtime();
    fail(diagnostic_error_message(error));
    throw error;
  }
  // What the service wrote meanwhile (its heartbeat, its database) is the owner's alone too.
  try {
    narrow_tree_to_owner(home_);
  } catch (const Error& failure) {
    report("optimizer home " + home_.string() + " could not be narrowed to its owner: " + failure.chain());
  }
  set_status(std::move(*ready));
  return status();
}

std::size_t OptimizerManager::end_left_behind_runtime() {
  std::lock_guard lifecycle(lifecycle_lock_);
  return end_left_behind_processes(home_ / kRuntimeProcessRecords, kRuntimeProcessOwner).ended;
}

LaunchedUpstream OptimizerManager::launch_upstream(const OptimizerSidecarVersion& record) {
  with_context("reserve optimizer service loopback", [] { ipc::LoopbackListener::bind(0); });
  const fs::path gepa_home = home_ / "runtime" / "gepa-home";
  const fs::path database = home_ / "runtime" / "gepa.sqlite";
  create_private_folders(gepa_home);
  const std::string api_key = ensure_api_key(home_);
  const fs::path heartbeat = optimizer_service_heartbeat_path(gepa_home, database);
  std::error_code ignored;
  fs::remove(heartbeat, ignored);
  const fs::path log = home_ / "sidecar.log";
  // The owner's alone whatever the umask; what the service prints reaches it with every key taken
  // out, its own key among them.
  auto log_copy = std::make_unique<RedactedLog>(log, RedactedLog::Mode::append, std::vector<std::string>{api_key});

  std::vector<std::string> argv = optimizer_command(home_, record.version);
  for (std::string arg : {std::string("gepa"), std::string("service"), std::string("--db"), database.string(),
                          std::string("--bind"), std::string("127.0.0.1:0")}) {
    argv.push_back(std::move(arg));
  }
  SpawnOptions options;
  strip_secret_environment(options);
  keep_runtime_tree_unwritten(options);
  options.set_env("GEPA_HOME", gepa_home.string());
  options.set_env("ORVEX_OPTIMIZER_API_KEY", api_key);
  options.std_in = Stdio::null();
  options.std_out = Stdio::fd(log_copy->child_end());
  options.std_err = Stdio::fd(log_copy->child_end());
  options.group = ProcessGroup::own;
  options.kill_on_drop = true;
  // Named for the home its record lies in, so that only a start on this home ends it.
  options.mark_owner = recorded_owner(home_, kRuntimeProcessOwner);
  Child child = with_context("spawn allowlisted orvex-optimizers GEPA service", [&] { return spawn(argv, options); });
  log_copy->release_child_end();
  const pid_t pid = child.pid();
  if (pid <= 0) throw Error("optimizer service started without a process id");
  // Recorded, so that a later start ends it should this application be killed with its watcher.
  if (std::optional<ProcessRecord> recorded = record_of(child)) {
    try {
      append_process_record(home_ / kRuntimeProcessRecords, *recorded);
    } catch (const Error& failure) {
      report("record the optimizer runtime's process: " + failure.chain());
    }
  }

  try {
    for (const Clock::time_point deadline = Clock::now() + options_.discovery_timeout;;) {
      if (Clock::now() >= deadline) {
        throw Error("optimizer service did not publish its bound address within " +
                    duration_text(options_.discovery_timeout) + "; see " + log.string());
      }
      std::optional<ExitStatus> ended =
          with_context("poll optimizer service during address discovery", [&] { return child.try_wait(); });
      if (ended) {
        throw Error("optimizer service exited before publishing its address (" + ended->to_string() + "); see " +
                    log.string());
      }
      if (std::optional<std::string> url = read_optimizer_service_address(heartbeat, database, pid, record.version)) {
        return LaunchedUpstream{std::move(log_copy), std::move(child), std::move(*url)};
      }
      std::this_thread::sleep_for(options_.poll_interval);
    }
  } catch (...) {
    terminate_child(child, options_.kill_pause);
    throw;
  }
}

OptimizerSidecarStatus OptimizerManager::uninstall_version(const std::string& version, const RunLister& runs) {
  validate_version_id(version);
  if (runs) {
    if (std::optional<std::string> owner = manager::active_run_for_version(runs(), version)) {
      throw Error("cannot uninstall optimizer sidecar `" + version + "` while it owns active run " + *owner);
    }
  }
  std::lock_guard lifecycle(lifecycle_lock_);
  const std::optional<std::string> selected = read_selected_version(home_);
  const bool was_selected = selected == version;
  if (was_selected) abort_runtime();
  const fs::path folder = home_ / "versions" / version;
  std::error_code ec;
  if (fs::symlink_status(folder, ec).type() != fs::file_type::not_found && !ec) {
    with_context("remove optimizer sidecar " + folder.string(), [&] { fs::remove_all(folder); });
  }
  if (was_selected) {
    std::error_code ignored;
    fs::remove(home_ / "selected_version", ignored);
    clear_stored_capabilities(home_);
    clear_env_sh(home_);
  }
  return refresh();
}

void OptimizerManager::attach_run_lister(RunLister lister) {
  std::lock_guard lock(run_lister_mutex_);
  run_lister_ = std::move(lister);
}

void OptimizerManager::uninstall(const std::string& version) {
  RunLister lister;
  {
    std::lock_guard lock(run_lister_mutex_);
    lister = run_lister_;
  }
  uninstall_version(version, lister);
}

std::optional<std::string> OptimizerManager::active_run_for_version(const std::string& version) {
  RunLister lister;
  {
    std::lock_guard lock(run_lister_mutex_);
    lister = run_lister_;
  }
  if (!lister) return std::nullopt;
  return manager::active_run_for_version(lister(), version);
}

}  // namespace orvex::optimizers::manager
