#include "devure/manager.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "contract/app_handle.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/files.h"
#include "core/json.h"
#include "core/json_reader.h"
#include "core/process.h"
#include "core/text.h"
#include "core/url.h"
#include "devure/paths.h"
#include "devure/server_key.h"
#include "devure/sidecar.h"
#include "instance/resources.h"

namespace orvex::devure {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kProbeTimeout = 1200ms;
constexpr auto kCatalogTimeout = 1200ms;
constexpr auto kLoadTimeout = 90s;
constexpr auto kSnapshotTimeout = 2s;
constexpr auto kSettingsReadTimeout = 2s;
constexpr auto kSettingsWriteTimeout = 10s;
constexpr auto kUnloadTimeout = 20s;
constexpr std::size_t kStatusCapacity = 32;
constexpr std::size_t kTelemetryCapacity = 64;
constexpr const char* kSidecarBackend = "mlx_lm";

bool is_phase(const DevureStatus& status, std::initializer_list<std::string_view> phases) {
  return std::find(phases.begin(), phases.end(), status.phase) != phases.end();
}

/// True for a transport failure that happened while the body was being read.
bool failed_in_body(const Error& error) {
  const auto* transport = error.find<http::TransportError>();
  return transport && transport->during_body;
}

/// The status and body of an answer whose body may fail to arrive: the status comes first, and
/// a body that cannot be read counts as empty. Throws when no answer arrives at all.
struct Answer {
  int status = 0;
  std::string body;
};
Answer answer_of(const http::Client& client, const http::Request& request) {
  Answer answer;
  bool head = false;
  try {
    client.stream(
        request,
        [&](std::string_view chunk) {
          answer.body.append(chunk);
          return true;
        },
        [&](const http::Response& response) {
          head = true;
          answer.status = response.status;
          return true;
        });
  } catch (const Error&) {
    if (!head) throw;
    answer.body.clear();
  }
  return answer;
}

struct DevureLoadOutcome {
  bool resident = false;
};

const json::RecordSpec<DevureLoadOutcome>& load_outcome_spec() {
  static const json::RecordSpec<DevureLoadOutcome> spec =
      json::RecordSpec<DevureLoadOutcome>("DevureLoadOutcome").field("resident", &DevureLoadOutcome::resident);
  return spec;
}

/// The load address: the base URL's path without one trailing "/", then v1/orvex/models, the
/// model id's pieces (each encoded as one segment) and load.
std::string load_url(const std::string& base_url, const std::string& model_id) {
  Url url = with_context("invalid Devure base URL", [&] { return Url::parse(base_url); });
  std::string path = url.path();
  if (!path.empty() && path.back() == '/') path.pop_back();
  path += "/v1/orvex/models";
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = model_id.find('/', start);
    path += "/" + percent_encode(std::string_view(model_id).substr(start, slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  path += "/load";
  try {
    url.set_path(path);
  } catch (const Error&) {
    throw Error("Devure base URL cannot carry path segments");
  }
  return url.str();
}

}  // namespace

std::optional<std::uint64_t> available_disk_bytes(const fs::path& folder) {
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0) return std::nullopt;
  std::uint64_t blocks = info.f_bavail;
  std::uint64_t size = info.f_frsize;
  if (size != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / size) return std::nullopt;
  return blocks * size;
}

std::uint64_t dir_size(const fs::path& folder) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code status_error;
    fs::file_status status = it->symlink_status(status_error);
    if (status_error) continue;
    if (fs::is_directory(status)) {
      total += dir_size(it->path());
    } else {
      struct stat info {};
      if (::lstat(it->path().c_str(), &info) == 0) total += static_cast<std::uint64_t>(info.st_size);
    }
  }
  return total;
}

// --- creation ------------------------------------------------------------------------------

std::shared_ptr<DevureManager> DevureManager::create() { return create(Options{}); }

std::shared_ptr<DevureManager> DevureManager::create(Options options) {
  std::optional<http::Client> client;
  try {
    client.emplace(http::ClientOptions{.timeout = 30s});
  } catch (const Error& e) {
    throw Error(e).context("build Orvex Desktop HTTP client");
  }
  return std::shared_ptr<DevureManager>(new DevureManager(std::move(options), std::move(*client)));
}

DevureManager::DevureManager(Options options, http::Client client)
    : options_(std::move(options)), client_(std::move(client)) {
  // The receivers made with the channels are dropped: subscribers come later.
  status_sender_ = Broadcast<DevureStatus>::create(kStatusCapacity).first;
  telemetry_sender_ = Broadcast<DevureInference>::create(kTelemetryCapacity).first;
  status_.updated_at = now_millis_u64();
}

DevureManager::~DevureManager() = default;

// --- status ----------------------------------------------------------------------------------

DevureStatus DevureManager::status() const {
  std::shared_lock lock(status_mutex_);
  return status_;
}

void DevureManager::set_status(DevureStatus status) {
  status.updated_at = now_millis_u64();
  {
    std::unique_lock lock(status_mutex_);
    status_ = status;
  }
  status_sender_.send(std::move(status));
}

void DevureManager::set_error(const std::string& message) {
  publish("error", message);
}

void DevureManager::publish(std::string phase, std::string detail, const std::function<void(DevureStatus&)>& edit) {
  DevureStatus next = status();
  next.phase = std::move(phase);
  next.detail = std::move(detail);
  if (edit) edit(next);
  set_status(std::move(next));
}

Broadcast<DevureStatus>::Receiver DevureManager::subscribe_status() const { return status_sender_.subscribe(); }

std::optional<DevureStatus> DevureManager::probe(const std::string& base_url, const std::string& key) const {
  http::Response response;
  try {
    response = client_.send(http::Request::get(base_url + "/health").bearer(key).timeout(kProbeTimeout));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!response.ok()) return std::nullopt;
  std::optional<nlohmann::json> health = json::try_parse_value(response.body);
  if (!health) return std::nullopt;
  return status_from_health(*health, base_url, now_millis_u64());
}

DevureStatus DevureManager::refresh() {
  DevureStatus current = status();
  if (!current.base_url) return current;
  std::optional<std::string> key = api_key();
  if (!key) return current;
  if (std::optional<DevureStatus> probed = probe(*current.base_url, *key)) set_status(std::move(*probed));
  return status();
}

// --- key -------------------------------------------------------------------------------------

std::string DevureManager::ensure_api_key() {
  std::string key = load_or_create_api_key();
  std::lock_guard lock(key_mutex_);
  key_ = key;
  return key;
}

std::optional<std::string> DevureManager::api_key() const {
  if (std::optional<std::string> key = api_key_from_environment()) return key;
  std::lock_guard lock(key_mutex_);
  return key_;
}

// --- start-up --------------------------------------------------------------------------------

std::optional<std::string> DevureManager::ensure(const fs::path& resources_root) {
  std::lock_guard startup(startup_mutex_);
  if (!auto_start_enabled()) {
    publish("unavailable", "Auto-start disabled (ORVEX_DEVURE_AUTO_START=0)");
    return configured_base_url();
  }
  const std::string key = ensure_api_key();
  const std::string base_url = trim_url(devure_base_url());
  DevureStatus checking;
  checking.phase = "starting";
  checking.base_url = base_url;
  checking.detail = "Checking Devure XS…";
  set_status(checking);

  bool start = true;
  if (std::optional<DevureStatus> probed = probe(base_url, key)) {
    if (is_phase(*probed, {"not_installed", "unloaded", "ready"})) {
      set_status(*probed);
      write_env_sh(key, base_url);
      if (status().phase == "ready") return base_url;
      return std::nullopt;
    }
    if (probed->detail && probed->detail->find(kNoResponsesApiPhrase) != std::string::npos) {
      if (!stop_managed_sidecar()) {
        set_status(*probed);
        return std::nullopt;
      }
      std::this_thread::sleep_for(options_.stale_stop_pause);
    } else if (is_phase(*probed, {"loading", "starting"})) {
      // A live server still coming up: a second daemon could not take its port. Wait for it.
      set_status(*probed);
      write_env_sh(key, base_url);
      start = false;
    }
  }
  if (start) {
    publish("loading", "Starting Devure sidecar…", [](DevureStatus& s) { s.backend = kSidecarBackend; });
    write_env_sh(key, base_url);
    spawn_sidecar(resources_root, key, kSidecarBackend);
  }

  const auto deadline = std::chrono::steady_clock::now() + options_.ready_timeout;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      set_error("Timed out waiting for Devure at " + base_url);
      return std::nullopt;
    }
    if (std::optional<DevureStatus> probed = probe(base_url, key)) {
      set_status(*probed);
      if (probed->phase == "ready") return base_url;
      if (is_phase(*probed, {"not_installed", "error"})) return std::nullopt;
    }
    std::this_thread::sleep_for(options_.ready_poll);
  }
}

void DevureManager::reload(const fs::path& resources_root) {
  DevureStatus reloading;
  reloading.phase = "starting";
  reloading.base_url = configured_base_url();
  reloading.detail = "Reloading Devure XS…";
  set_status(reloading);
  if (stop_managed_sidecar()) std::this_thread::sleep_for(options_.stale_stop_pause);
  ensure(resources_root);
}

DevureStatus DevureManager::get_status() {
  if (status().phase != "unknown") return refresh();
  fs::path root = instance::forgeway_root();
  try {
    ensure(root);
  } catch (...) {
    set_error(to_error(std::current_exception()).message());
  }
  return status();
}

// --- turn preparation --------------------------------------------------------------------------

std::string DevureManager::selected_model_id() { return devure::selected_model_id(); }

std::optional<std::string> DevureManager::ensure_for_turn(const fs::path& resources_root) {
  std::optional<std::string> base_url = ensure(resources_root);
  if (!base_url) return std::nullopt;
  std::optional<std::string> key = api_key();
  if (!key) throw Error("Devure daemon credential is unavailable after ensure");
  const std::string model = devure::selected_model_id();
  if (status().loaded_model == model) return base_url;

  publish("loading", "Loading Devure weights for the next turn…");
  try {
    load_model_at(*base_url, *key, model);
  } catch (...) {
    Error failure = to_error(std::current_exception());
    set_error(failure.message());
    throw failure;
  }
  publish("ready", "Devure XS ready", [&](DevureStatus& s) { s.loaded_model = model; });
  refresh();
  return base_url;
}

void DevureManager::load_model_at(const std::string& base_url, const std::string& key,
                                  const std::string& model_id) const {
  const std::string url = load_url(base_url, model_id);
  http::Response response;
  try {
    response = client_.send(http::Request::post(url).bearer(key).timeout(kLoadTimeout));
  } catch (const Error& e) {
    if (failed_in_body(e)) throw Error(e).context("Devure model load returned an unreadable payload");
    throw Error(e).context("Devure model load is unreachable at " + base_url);
  }
  if (!response.ok()) {
    std::string code = "load_failed";
    if (std::optional<nlohmann::json> body = json::try_parse_value(response.body)) {
      const nlohmann::json* found = json::lookup(*body, "/error/code");
      if (found && found->is_string()) code = found->get<std::string>();
    }
    throw Error("Devure model load returned " + std::to_string(response.status) + " (" + code + ")");
  }
  DevureLoadOutcome outcome = with_context("Devure model load returned an unreadable success payload",
                                           [&] { return load_outcome_spec().read_text(response.body); });
  if (!outcome.resident) throw Error("Devure model load completed without resident weights");
}

nlohmann::json DevureManager::codex_model_catalog(const std::string& base_url, const std::string& key) {
  http::Response response;
  try {
    response = client_.send(http::Request::get(trim_url(base_url) + "/v1/models").bearer(key).timeout(kCatalogTimeout));
  } catch (const Error& e) {
    if (failed_in_body(e)) throw Error(e).context("Devure model catalog returned an unreadable payload");
    throw Error(e).context("Devure model catalog is unreachable at " + base_url);
  }
  if (!response.ok()) throw Error("Devure model catalog returned status " + std::to_string(response.status));
  return with_context("Devure model catalog returned invalid JSON", [&] { return json::parse_value(response.body); });
}

// --- telemetry -----------------------------------------------------------------------------------

std::string DevureManager::inference_base_url() const {
  if (std::optional<std::string> stored = status().base_url) return *stored;
  return trim_url(devure_base_url());
}

DevureInference DevureManager::inference_snapshot() {
  const std::string base_url = inference_base_url();
  http::Response response;
  try {
    response = client_.send(http::Request::get(base_url + "/v1/orvex/inference")
                                .bearer(api_key().value_or(""))
                                .timeout(kSnapshotTimeout));
  } catch (const Error& e) {
    if (failed_in_body(e)) throw Error("Devure inference telemetry returned an unreadable payload");
    throw Error("Devure inference telemetry is unreachable at " + base_url);
  }
  if (!response.ok()) throw Error("Devure inference telemetry returned " + std::to_string(response.status));
  DevureInference record;
  try {
    record = parse_inference(utf8_lossy(response.body));
  } catch (const Error&) {
    throw Error("Devure inference telemetry returned an unreadable payload");
  }
  record_inference(record);
  return record;
}

void DevureManager::start_inference_stream(contract::AppHandle& app) {
  std::lock_guard lock(stream_mutex_);
  if (stream_ && !stream_->ready()) return;
  stream_ = process_pool().spawn_blocking(
      [self = shared_from_this(), app = &app](std::stop_token stop) { self->run_inference_stream(*app, stop); });
}

void DevureManager::stop_inference_stream() {
  std::optional<Task<void>> task;
  {
    std::lock_guard lock(stream_mutex_);
    task.swap(stream_);
  }
  if (!task) return;
  task->request_stop();
  task->wait();
}

void DevureManager::run_inference_stream(contract::AppHandle& app, std::stop_token stop) {
  auto delay = options_.stream_delay;
  while (!stop.stop_requested()) {
    bool clean = false;
    try {
      clean = read_inference_stream(app, stop);
    } catch (...) {
      // A failed connection is retried after a longer pause; nothing is shown or recorded.
    }
    delay = clean ? options_.stream_delay : std::min(delay * 2, options_.stream_max_delay);
    if (!SystemClock::instance().sleep_for(delay, stop)) return;
  }
}

bool DevureManager::read_inference_stream(contract::AppHandle& app, const std::stop_token& stop) {
  http::Request request = http::Request::get(inference_base_url() + "/v1/orvex/inference/stream")
                              .bearer(api_key().value_or(""))
                              .header("accept", "text/event-stream")
                              .no_total_timeout()
                              .connect_timeout(options_.stream_connect_timeout)
                              .idle_timeout(options_.stream_idle_timeout)
                              .max_body_bytes(std::numeric_limits<std::uint64_t>::max())
                              .stop_token(stop);
  TelemetryFrames frames;
  bool success = false;
  http::Response head = client_.stream(
      request,
      [&](std::string_view chunk) {
        for (const std::string& payload : frames.feed(chunk)) {
          if (trim(payload) == "[DONE]") continue;
          DevureInference record;
          try {
            record = parse_inference(payload);
          } catch (const Error&) {
            continue;
          }
          record_inference(record);
          nlohmann::ordered_json event;
          to_json(event, record);
          try {
            app.emit(kInferenceEvent, json::dump_compact(event));
          } catch (...) {
          }
        }
        return true;
      },
      [&](const http::Response& response) {
        success = response.ok();
        return success;  // an error status ends the connection without reading its body
      });
  if (!success) throw Error("Devure inference stream returned " + std::to_string(head.status));
  return true;
}

void DevureManager::record_inference(const DevureInference& record) {
  {
    std::unique_lock lock(telemetry_mutex_);
    latest_ = record;
  }
  telemetry_sender_.send(record);
}

std::optional<DevureInference> DevureManager::latest_inference() const {
  std::shared_lock lock(telemetry_mutex_);
  return latest_;
}

Broadcast<DevureInference>::Receiver DevureManager::subscribe_inference() const {
  return telemetry_sender_.subscribe();
}

// --- settings and unload ---------------------------------------------------------------------

DevureSettingsExchange DevureManager::settings_request(http::Request request) {
  const std::string base_url = inference_base_url();
  Answer answer;
  try {
    answer = answer_of(client_, request);
  } catch (const Error&) {
    throw Error("Devure settings are unreachable at " + base_url);
  }
  return settings_exchange(static_cast<std::uint16_t>(answer.status), answer.body);
}

DevureSettingsExchange DevureManager::settings_snapshot() {
  return settings_request(http::Request::get(inference_base_url() + "/v1/orvex/settings")
                              .bearer(api_key().value_or(""))
                              .timeout(kSettingsReadTimeout));
}

DevureSettingsExchange DevureManager::settings_update(const nlohmann::json& patch) {
  return settings_request(http::Request::put(inference_base_url() + "/v1/orvex/settings")
                              .bearer(api_key().value_or(""))
                              .json(patch)
                              .timeout(kSettingsWriteTimeout));
}

DevureUnloadOutcome DevureManager::unload_model() {
  const std::string base_url = inference_base_url();
  Answer answer;
  try {
    answer = answer_of(client_, http::Request::post(base_url + "/v1/orvex/model/unload")
                                    .bearer(api_key().value_or(""))
                                    .timeout(kUnloadTimeout));
  } catch (const Error&) {
    throw Error("Devure is unreachable at " + base_url);
  }
  DevureUnloadOutcome outcome = unload_outcome(static_cast<std::uint16_t>(answer.status), answer.body);
  if (outcome.released) refresh();
  return outcome;
}

// --- models ------------------------------------------------------------------------------------

namespace {

// Run by the managed runtime's interpreter with the repository id, the revision and the target
// folder: downloads the snapshot, then checks every indexed shard against the SHA-256 that the
// hub publishes for it.
constexpr const char* kDownloadScript = R"PY(
import hashlib
import json
import pathlib
import sys

from huggingface_hub import HfApi, snapshot_download

repo_id, revision, target = sys.argv[1], sys.argv[2], pathlib.Path(sys.argv[3])
snapshot_download(repo_id=repo_id, revision=revision, local_dir=str(target))
index = json.loads((target / "model.safetensors.index.json").read_text())
weight_map = index.get("weight_map") or {}
shards = {name for name in weight_map.values() if isinstance(name, str) and name.endswith(".safetensors")}
if not shards:
    raise RuntimeError("model index references no safetensor shards")
info = HfApi().model_info(repo_id, revision=revision, files_metadata=True)
digests = {}
for sibling in info.siblings or []:
    lfs = getattr(sibling, "lfs", None)
    digest = lfs.get("sha256") if isinstance(lfs, dict) else getattr(lfs, "sha256", None)
    if isinstance(digest, str) and len(digest) == 64:
        digests[sibling.rfilename] = digest.lower()
for shard in sorted(shards):
    if "/" in shard or "\\" in shard:
        raise RuntimeError(f"unsafe indexed model shard: {shard}")
    expected = digests.get(shard)
    if expected is None:
        raise RuntimeError(f"provider omitted a SHA-256 for model shard: {shard}")
    sha = hashlib.sha256()
    with open(target / shard, "rb") as handle:
        for chunk in iter(lambda: handle.read(8388608), b""):
            sha.update(chunk)
    if sha.hexdigest() != expected:
        raise RuntimeError(f"provider checksum mismatch for model shard: {shard}")
)PY";

constexpr std::uint64_t kGiB = 1ull << 30;

}  // namespace

DevureModelHit DevureManager::download_model_with_progress(const std::string& model_id,
                                                           const DownloadProgress& progress) {
  const ModelSpec& spec = model_spec(model_id);
  progress("preparing", "Preparing the managed model runtime…", 0, spec.expected_bytes);
  const fs::path root = managed_models_root();
  fs::create_directories(root);
  if (std::optional<std::uint64_t> free = options_.free_disk_bytes(root); free && *free < spec.required_free_bytes) {
    throw Error(fmt::format("{} needs at least {:.0f} GiB of free disk space; only {:.1f} GiB is available.",
                            spec.display_name, static_cast<double>(spec.required_free_bytes) / kGiB,
                            static_cast<double>(*free) / kGiB));
  }
  const fs::path target = root / spec.id;
  fs::create_directories(target);
  const fs::path python = DevureRuntimeState::require_ready(DevureRuntimeState::detect());
  progress("downloading", "Downloading model weights…", dir_size(target), spec.expected_bytes);

  SpawnOptions options;
  options.std_in = Stdio::null();
  options.std_out = Stdio::null();
  options.std_err = Stdio::pipe();
  options.unset_env(kApiKeyVariable);
  Child child = with_context("download Devure XS from Hugging Face", [&] {
    return spawn({python.string(), "-c", kDownloadScript, spec.id, spec.revision, target.string()}, options);
  });
  // Standard error is read throughout, so that the script never stalls on a full pipe.
  std::string errors;
  std::jthread reader([fd = std::move(child.std_err()), &errors]() mutable {
    char buffer[8192];
    for (;;) {
      ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      errors.append(buffer, static_cast<std::size_t>(n));
    }
  });
  for (;;) {
    std::optional<ExitStatus> exit = with_context("check model download", [&] { return child.try_wait(); });
    if (!exit) {
      progress("downloading", "Downloading model weights…", dir_size(target), spec.expected_bytes);
      std::this_thread::sleep_for(options_.download_poll);
      continue;
    }
    reader.join();
    if (!exit->success()) {
      throw Error("Devure download failed: " + std::string(take_scalars(trim(utf8_lossy(errors)), 500)));
    }
    DevureModelHit hit = select_model(target);
    progress("ready", "Model and runtime are ready.", spec.expected_bytes, spec.expected_bytes);
    return hit;
  }
}

void DevureManager::delete_model(const std::string& model_id) {
  const ModelSpec& spec = model_spec(model_id);
  const fs::path target = managed_models_root() / spec.id;
  if (std::optional<std::string> stored = read_selected_model_path()) {
    std::error_code ec;
    fs::path selected = fs::canonical(*stored, ec);
    if (!ec) {
      std::error_code target_error;
      fs::path resolved = fs::canonical(target, target_error);
      if (target_error) resolved = target;
      if (selected == resolved) {
        stop_managed_sidecar();
        clear_selected_model();
      }
    }
  }
  std::error_code missing;
  if (!fs::exists(fs::symlink_status(target, missing))) return;
  std::error_code ec;
  fs::remove_all(target, ec);
  if (ec) throw os_error(ec.value()).context("remove " + target.string());
}

// --- supervision -------------------------------------------------------------------------------

void DevureManager::stop_service() {
  stop_inference_stream();
  stop_managed_sidecar();
}

}  // namespace orvex::devure
