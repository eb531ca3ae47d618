#include "optimizers/manager/manager.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>

#include "core/error.h"
#include "core/files.h"
#include "core/json.h"
#include "core/private_files.h"
#include "core/report.h"
#include "diagnostics/service.h"
#include "instance/instance.h"
#include "session/runtime_contract.h"

namespace orvex::optimizers::manager {

namespace fs = std::filesystem;

namespace {

// The runtime's capabilities: a few lists of algorithms and controls.
constexpr std::uint64_t kMaxCapabilitiesBytes = 1 << 20;

std::uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

bool unavailable_phase(std::string_view phase) {
  return phase == "error" || phase == "failed" || phase == "crashed" || phase == "unavailable" || phase == "stopped";
}

std::atomic<std::uint64_t> changes{0};

}  // namespace

std::uint64_t runtime_changes() { return changes.load(); }

void LifecycleLock::unlock() {
  changes.fetch_add(1);
  mutex_.unlock();
}

fs::path OptimizerManager::default_home() {
  if (const char* configured = std::getenv("ORVEX_OPTIMIZER_HOME")) return fs::path(configured);
  return instance::state_root() / "optimizers";
}

std::shared_ptr<OptimizerManager> OptimizerManager::create(ManagerOptions options) {
  return with_home(default_home(), options);
}

std::shared_ptr<OptimizerManager> OptimizerManager::with_home(fs::path home, ManagerOptions options) {
  return std::make_shared<OptimizerManager>(Token{}, std::move(home), options);
}

OptimizerManager::OptimizerManager(Token, fs::path home, ManagerOptions options)
    : home_(std::move(home)), options_(options), http_client_(with_context("build Orvex Desktop HTTP client", [] {
        http::ClientOptions client;
        client.timeout = std::chrono::seconds(30);
        client.keep_connections = true;
        return http::Client(client);
      })) {
  // The receiving end made with the channel goes at once: a status sent before anyone
  // subscribes is lost.
  status_tx_ = Broadcast<OptimizerSidecarStatus>::create(kStatusCapacity).first;
  status_.phase = "unknown";
  status_.updated_at = now_ms();
}

void OptimizerManager::make_private_home() {
  make_private_folder(home_, {"versions", "selected_version", "signing.key", "api_key", "runtime", "spools",
                              "templates", "sidecar.log", "capabilities.json", "env.sh"});
}

bool OptimizerManager::attach_diagnostics(std::shared_ptr<diagnostics::DiagnosticsService> service) {
  std::lock_guard lock(diagnostics_mutex_);
  if (diagnostics_ || !service) return false;
  diagnostics_ = std::move(service);
  return true;
}

// --- status -----------------------------------------------------------------------------------

OptimizerSidecarStatus OptimizerManager::status() const {
  std::shared_lock lock(status_mutex_);
  return status_;
}

void OptimizerManager::set_status(OptimizerSidecarStatus status) {
  status.updated_at = now_ms();
  std::string previous;
  {
    std::unique_lock lock(status_mutex_);
    previous = status_.phase;
    status_ = status;
  }
  if (previous != status.phase) diagnose_phase(previous, status);
  status_tx_.send(std::move(status));
}

void OptimizerManager::set_status_phase(const std::string& phase, const std::optional<std::string>& detail) {
  OptimizerSidecarStatus next = status();
  next.phase = phase;
  if (detail) next.detail = detail;
  set_status(std::move(next));
}

Broadcast<OptimizerSidecarStatus>::Receiver OptimizerManager::subscribe_status() const { return status_tx_.subscribe(); }

void OptimizerManager::diagnose_phase(const std::string& previous, const OptimizerSidecarStatus& status) {
  std::shared_ptr<diagnostics::DiagnosticsService> service;
  {
    std::lock_guard lock(diagnostics_mutex_);
    service = diagnostics_;
  }
  if (!service) return;
  const bool unavailable = unavailable_phase(status.phase);
  diagnostics::DiagnosticInput input = diagnostics::DiagnosticInput::make(
      unavailable ? diagnostics::Severity::error : diagnostics::Severity::info, "optimizer-sidecar",
      "optimizer.sidecar.phase", unavailable ? "optimizer_sidecar_unavailable" : "optimizer_sidecar_phase",
      status.detail.value_or("optimizer sidecar is " + status.phase));
  input.retryable = unavailable;
  input.details["phase"] = status.phase;
  input.details["previous_phase"] = previous;
  if (status.version) input.details["version"] = *status.version;
  service->emit(std::move(input));
}

OptimizerSidecarStatus OptimizerManager::refresh() {
  std::vector<OptimizerSidecarVersion> versions;
  try {
    versions = discover();
  } catch (...) {
    // An unreadable selection counts as nothing installed.
  }
  std::optional<OptimizerSidecarVersion> selected;
  for (const OptimizerSidecarVersion& v : versions) {
    if (v.selected) {
      selected = v;
      break;
    }
  }
  bool attached = false;
  {
    std::lock_guard lock(runtime_slot_mutex_);
    attached = runtime_slot_.has_value();
  }
  if (attached) {
    if (std::optional<OptimizerSidecarStatus> answered = probe()) {
      set_status(std::move(*answered));
    } else {
      OptimizerSidecarStatus kept = status();
      kept.detail = "Optimizer health probe was missed; retaining the managed runtime";
      set_status(std::move(kept));
    }
    return status();
  }
  OptimizerSidecarStatus found;
  if (selected) {
    found.phase = "stopped";
    found.detail = "Optimizer sidecar is installed and stopped";
    found.version = selected->version;
    found.digest = selected->digest;
  } else if (!versions.empty()) {
    found.phase = "installed";
    found.detail = "Optimizer sidecar versions are installed; none selected";
  } else {
    found.phase = "not_installed";
    found.detail = "Optimizer sidecar is not installed";
  }
  set_status(std::move(found));
  return status();
}

std::optional<OptimizerSidecarStatus> OptimizerManager::probe() {
  std::string base_url, api_key, version, digest;
  {
    std::lock_guard lock(runtime_slot_mutex_);
    if (!runtime_slot_) return std::nullopt;
    if (runtime_slot_->child && runtime_slot_->child->valid()) {
      try {
        if (runtime_slot_->child->try_wait()) return std::nullopt;
      } catch (...) {
        // The question failing is no answer; the probe goes on.
      }
    }
    base_url = runtime_slot_->base_url;
    api_key = runtime_slot_->api_key;
    version = runtime_slot_->version;
    digest = runtime_slot_->digest;
  }
  try {
    http::Response response =
        http_client_.send(http::Request::get(base_url + "/health").bearer(api_key).timeout(kProbeTimeout));
    if (!response.ok()) return std::nullopt;
    nlohmann::json body = json::parse_value(response.body);
    if (!body.is_object() || body.value("status", nlohmann::json()) != "ok") return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
  OptimizerSidecarStatus ready;
  ready.phase = "ready";
  ready.base_url = base_url;
  ready.version = version;
  ready.digest = digest;
  ready.detail = "Optimizer sidecar ready";
  ready.updated_at = now_ms();
  return ready;
}

// --- versions ---------------------------------------------------------------------------------

std::vector<OptimizerSidecarVersion> OptimizerManager::discover() const {
  std::optional<std::string> selected = read_selected_version(home_);
  std::vector<OptimizerSidecarVersion> versions;
  std::error_code ec;
  fs::directory_iterator it(home_ / "versions", ec);
  if (ec) return versions;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_error;
    if (!it->is_directory(type_error) || type_error) continue;
    // An installation still being staged has no manifest yet; it is not a version.
    if (it->path().filename().string().starts_with(".staging-")) continue;
    try {
      OptimizerSidecarVersion found = load_verified_manifest(home_, it->path());
      found.selected = selected && *selected == found.version;
      versions.push_back(std::move(found));
    } catch (...) {
      report("skip optimizer sidecar at " + it->path().string() + ": " + to_error(std::current_exception()).chain());
    }
  }
  std::stable_sort(versions.begin(), versions.end(),
                   [](const OptimizerSidecarVersion& a, const OptimizerSidecarVersion& b) { return a.version < b.version; });
  return versions;
}

std::optional<OptimizerSidecarVersion> OptimizerManager::version() const {
  std::optional<std::string> selected = read_selected_version(home_);
  std::vector<OptimizerSidecarVersion> versions = discover();
  if (!selected) return std::nullopt;
  for (OptimizerSidecarVersion& v : versions) {
    if (v.version == *selected || v.selected) return std::move(v);
  }
  return std::nullopt;
}

namespace {

const session::RuntimeContract& optimizer_contract() {
  static const session::RuntimeContract* row = session::find_runtime_contract("optimizers");
  return *row;
}

}  // namespace

void check_runtime_floor(const std::string& version) {
  const session::RuntimeContract& contract = optimizer_contract();
  if (!contract.meets_floor(version)) {
    std::string floor(contract.min_supported_official);
    throw Error("optimizer sidecar `" + version + "` is older than the supported floor `" + floor + "`; install " +
                floor + " or newer");
  }
}

OptimizerSidecarVersion OptimizerManager::select_version(const std::string& version) {
  check_runtime_floor(version);
  std::vector<OptimizerSidecarVersion> versions = discover();
  auto found = std::find_if(versions.begin(), versions.end(),
                            [&](const OptimizerSidecarVersion& v) { return v.version == version; });
  if (found == versions.end()) throw Error("optimizer sidecar version `" + version + "` is not installed");
  create_private_folders(home_);
  write_file_atomic(home_ / "selected_version", version + "\n", kSecretFileMode);
  std::error_code ignored;
  fs::remove(home_ / "capabilities.json", ignored);
  found->selected = true;
  return *found;
}

bool OptimizerManager::has_offline_runtime(const std::string& version) {
  try {
    installed_runtime_bin(home_, version);
    return true;
  } catch (...) {
    return false;
  }
}

// --- the plugin's view ------------------------------------------------------------------------

nlohmann::json OptimizerManager::advertised_capabilities() {
  try {
    return json::parse_value(read_outside_file(home_ / "capabilities.json", kMaxCapabilitiesBytes));
  } catch (...) {
    return nlohmann::json{{"algorithms", nlohmann::json::array()},
                          {"cancellation", false},
                          {"controls", nlohmann::json::array()},
                          {"replay", false}};
  }
}

std::vector<std::string> OptimizerManager::active_gepa_run_ids() {
  std::lock_guard lock(gepa_workers_mutex_);
  std::vector<std::string> ids;
  for (const auto& [id, state] : gepa_workers_) {
    if (state.pid) ids.push_back(id);
  }
  return ids;  // the map keeps them sorted
}

// --- relay ------------------------------------------------------------------------------------

void relay_statuses(Broadcast<OptimizerSidecarStatus>::Receiver statuses,
                    const std::function<void(std::string_view event, std::string payload)>& emit,
                    std::stop_token stop) {
  for (;;) {
    Recv<OptimizerSidecarStatus> next = statuses.recv(stop);
    // Closed, lagged more than the channel keeps, or stopped: the relay ends.
    if (!next) return;
    try {
      emit(kStatusEvent, json::dump_compact(nlohmann::ordered_json(*next)));
    } catch (...) {
      // The page may be reloading; the next status reaches it.
    }
  }
}

Task<void> spawn_status_relay(const OptimizerManager& manager,
                              std::function<void(std::string_view event, std::string payload)> emit) {
  return process_pool().spawn_blocking(
      [statuses = manager.subscribe_status(), emit = std::move(emit)](std::stop_token stop) mutable {
        relay_statuses(std::move(statuses), emit, stop);
      });
}

}  // namespace orvex::optimizers::manager
