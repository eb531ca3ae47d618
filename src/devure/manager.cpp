/*
 * Finds or starts the local inference server, waits for it and loads the selected model,
 * publishing its progress as the server's status. ensure is the core: get_status calls it on first
 * use, reload after stopping the managed sidecar, and ensure_for_turn before loading the model.
 * The DevureServer object is shared with the telemetry feed, so both use the same address, key and
 * client. A server that does not become ready gives an empty result with the reason in the status,
 * while a failed load is published and also thrown.
 */
#include "devure/manager.h"

#include <algorithm>
#include <thread>

#include "core/error.h"
#include "core/json.h"
#include "core/json_reader.h"
#include "core/text.h"
#include "core/url.h"
#include "devure/models.h"
#include "devure/paths.h"
#include "devure/sidecar.h"
#include "instance/resources.h"

namespace orvex::devure {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kCatalogTimeout = 1200ms;
constexpr auto kLoadTimeout = 90s;
constexpr const char* kSidecarBackend = "mlx_lm";

bool is_phase(const DevureStatus& status, std::initializer_list<std::string_view> phases) {
  return std::find(phases.begin(), phases.end(), status.phase) != phases.end();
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
    // For the last piece slash is npos and the count becomes huge, which substr cuts to the end.
    // Base path "/api/" and id "a/b" give "/api/v1/orvex/models/a/b/load"; encoding the id whole
    // would turn its slash into data and make one segment of it.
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

// Members are initialised in the order the class declares them, not in the order of this list:
// options_ and server_ must be declared before inference_, and options_ before model_store_.
DevureManager::DevureManager(Options options, http::Client client)
    : options_(std::move(options)),
      server_(std::make_shared<DevureServer>(std::move(client))),
      inference_(std::make_shared<InferenceFeed>(
          server_, InferenceFeed::Options{options_.stream_delay, options_.stream_max_delay,
                                          options_.stream_connect_timeout, options_.stream_idle_timeout})),
      model_store_{options_.download_poll, options_.free_disk_bytes} {}

DevureManager::~DevureManager() = default;

// --- start-up --------------------------------------------------------------------------------

std::optional<std::string> DevureManager::ensure(const fs::path& resources_root) {
  // Held until the function returns, polling included: a second caller waits out the first start
  // and can then find its server by the probe instead of spawning another.
  std::lock_guard startup(startup_mutex_);
  if (!auto_start_enabled()) {
    server_->publish("unavailable", "Auto-start disabled (ORVEX_DEVURE_AUTO_START=0)");
    return configured_base_url();
  }
  const std::string key = server_->ensure_api_key();
  const std::string base_url = trim_url(devure_base_url());
  DevureStatus checking;
  checking.phase = "starting";
  checking.base_url = base_url;
  checking.detail = "Checking Devure XS…";
  server_->set_status(checking);

  // Stays true when nothing answers, when a sidecar was just stopped, or when the answer has a
  // phase not handled below; only a server already coming up clears it.
  bool start = true;
  if (std::optional<DevureStatus> probed = server_->probe(base_url, key)) {
    // These phases settle the call: only "ready" yields the address, and for the other two no new
    // process is started.
    if (is_phase(*probed, {"not_installed", "unloaded", "ready"})) {
      server_->set_status(*probed);
      write_env_sh(key, base_url);
      if (server_->status().phase == "ready") return base_url;
      return std::nullopt;
    }
    if (probed->detail && probed->detail->find(kNoResponsesApiPhrase) != std::string::npos) {
      // A detail with this phrase marks a server that is to be replaced. That works only when
      // stop_managed_sidecar reports a stop; otherwise the found status is published and no
      // address is returned.
      if (!stop_managed_sidecar()) {
        server_->set_status(*probed);
        return std::nullopt;
      }
      std::this_thread::sleep_for(options_.stale_stop_pause);
    } else if (is_phase(*probed, {"loading", "starting"})) {
      // A live server still coming up: a second daemon could not take its port. Wait for it.
      server_->set_status(*probed);
      write_env_sh(key, base_url);
      start = false;
    }
  }
  if (start) {
    server_->publish("loading", "Starting Devure sidecar…", [](DevureStatus& s) { s.backend = kSidecarBackend; });
    write_env_sh(key, base_url);
    spawn_sidecar(resources_root, key, kSidecarBackend);
  }

  // The steady clock keeps the deadline independent of changes to the system time. It is tested
  // before each probe, so the wait can run over by one probe and one pause.
  const auto deadline = std::chrono::steady_clock::now() + options_.ready_timeout;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      server_->set_error("Timed out waiting for Devure at " + base_url);
      return std::nullopt;
    }
    if (std::optional<DevureStatus> probed = server_->probe(base_url, key)) {
      server_->set_status(*probed);
      if (probed->phase == "ready") return base_url;
      // "unloaded" does not end the wait here as it does after the first probe; polling goes on
      // until "ready" or the deadline. No answer at all is also just polled again.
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
  server_->set_status(reloading);
  // The pause applies only after something was stopped, giving the old process time to go before
  // ensure probes for a server.
  if (stop_managed_sidecar()) std::this_thread::sleep_for(options_.stale_stop_pause);
  ensure(resources_root);
}

DevureStatus DevureManager::get_status() {
  // A call made while the phase is still "unknown" performs the whole start and can block for the
  // ready timeout; otherwise the status is only refreshed. A failed start is reported in the
  // returned status instead of being thrown.
  if (server_->status().phase != "unknown") return server_->refresh();
  fs::path root = instance::forgeway_root();
  try {
    ensure(root);
  } catch (...) {
    server_->set_error(to_error(std::current_exception()).message());
  }
  return server_->status();
}

// --- turn preparation --------------------------------------------------------------------------

std::string DevureManager::selected_model_id() { return devure::selected_model_id(); }

std::optional<std::string> DevureManager::ensure_for_turn(const fs::path& resources_root) {
  std::optional<std::string> base_url = ensure(resources_root);
  if (!base_url) return std::nullopt;
  std::optional<std::string> key = server_->api_key();
  // Possible when automatic start is off, since ensure then returns before it makes a key.
  if (!key) throw Error("Devure daemon credential is unavailable after ensure");
  const std::string model = devure::selected_model_id();
  // An empty loaded_model also differs from the model, so an unknown state leads to a load.
  if (server_->status().loaded_model == model) return base_url;

  server_->publish("loading", "Loading Devure weights for the next turn…");
  try {
    load_model_at(*base_url, *key, model);
  } catch (...) {
    Error failure = to_error(std::current_exception());
    server_->set_error(failure.message());
    throw failure;
  }
  server_->publish("ready", "Devure XS ready", [&](DevureStatus& s) { s.loaded_model = model; });
  server_->refresh();
  return base_url;
}

void DevureManager::load_model_at(const std::string& base_url, const std::string& key,
                                  const std::string& model_id) const {
  const std::string url = load_url(base_url, model_id);
  http::Response response;
  try {
    response = server_->client().send(http::Request::post(url).bearer(key).timeout(kLoadTimeout));
  } catch (const Error& e) {
    if (failed_in_body(e)) throw Error(e).context("Devure model load returned an unreadable payload");
    throw Error(e).context("Devure model load is unreachable at " + base_url);
  }
  if (!response.ok()) {
    // Stays in place when the body is not JSON or has no text at that path. A 503 whose error code
    // is "busy" reads "Devure model load returned 503 (busy)".
    std::string code = "load_failed";
    if (std::optional<nlohmann::json> body = json::try_parse_value(response.body)) {
      const nlohmann::json* found = json::lookup(*body, "/error/code");
      if (found && found->is_string()) code = found->get<std::string>();
    }
    throw Error("Devure model load returned " + std::to_string(response.status) + " (" + code + ")");
  }
  DevureLoadOutcome outcome = with_context("Devure model load returned an unreadable success payload",
                                           [&] { return load_outcome_spec().read_text(response.body); });
  // A success status alone is not enough: the caller goes on to publish the model as loaded, so
  // the body has to confirm it.
  if (!outcome.resident) throw Error("Devure model load completed without resident weights");
}

nlohmann::json DevureManager::codex_model_catalog(const std::string& base_url, const std::string& key) {
  http::Response response;
  try {
    response = server_->client().send(
        http::Request::get(trim_url(base_url) + "/v1/models").bearer(key).timeout(kCatalogTimeout));
  } catch (const Error& e) {
    if (failed_in_body(e)) throw Error(e).context("Devure model catalog returned an unreadable payload");
    throw Error(e).context("Devure model catalog is unreachable at " + base_url);
  }
  if (!response.ok()) throw Error("Devure model catalog returned status " + std::to_string(response.status));
  return with_context("Devure model catalog returned invalid JSON", [&] { return json::parse_value(response.body); });
}

// --- supervision -------------------------------------------------------------------------------

void DevureManager::stop_service() {
  // The feed goes first, and its task has ended when stop returns; otherwise it could see the
  // connection drop and start retrying against a stopped server.
  inference_->stop();
  stop_managed_sidecar();
}

}  // namespace orvex::devure
