// DevureManager: the one object through which the application drives the local inference
// server, the maker's Devure daemon on 127.0.0.1. It keeps the published server status (with
// its broadcast, which the status relay turns into "devure:status"), the server key, the
// start-up sequence that adopts a running server or starts the daemon and waits for it, the
// model load before an agent turn, the inference telemetry (a snapshot, and a stream task
// between the page's start and stop), the server's settings and model unload, and model
// download and deletion. The daemon runs detached and is found again through its pid file, so
// the manager holds no process.
//
// Created once at start-up and always held by a std::shared_ptr. Every method is safe from any
// thread. Methods that talk to the server or wait block their caller: call them from task
// threads (process_pool().spawn_blocking), never from the fixed pool or the GTK thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "core/channels.h"
#include "core/http_client.h"
#include "core/worker_pool.h"
#include "devure/exchange.h"
#include "devure/local_server.h"
#include "devure/models.h"
#include "devure/status.h"
#include "devure/telemetry.h"

namespace orvex::contract {
class AppHandle;
}

namespace orvex::devure {

/// The page event of every published status.
inline constexpr std::string_view kStatusEvent = "devure:status";
/// The page event of every telemetry record read from the stream.
inline constexpr std::string_view kInferenceEvent = "devure:inference";
/// The page event of download progress.
inline constexpr std::string_view kDownloadEvent = "devure:download";

/// Free disk space under a folder, or nothing when it cannot be told (statvfs).
std::optional<std::uint64_t> available_disk_bytes(const std::filesystem::path& folder);
/// The size of everything below `folder`, links not followed; unreadable entries count 0.
std::uint64_t dir_size(const std::filesystem::path& folder);

class DevureManager final : public LocalServer, public std::enable_shared_from_this<DevureManager> {
 public:
  /// Waits and limits. The defaults are the product's; tests shorten them.
  struct Options {
    std::chrono::milliseconds ready_timeout{90'000};  ///< readiness after a start
    std::chrono::milliseconds ready_poll{400};        ///< between probes while waiting
    std::chrono::milliseconds stale_stop_pause{500};  ///< after stopping a stale daemon
    std::chrono::milliseconds stream_delay{500};      ///< before reconnecting after a clean end
    std::chrono::milliseconds stream_max_delay{10'000};
    std::chrono::milliseconds stream_connect_timeout{5'000};
    std::chrono::seconds stream_idle_timeout{30};  ///< a stream silent this long is reopened
    std::chrono::milliseconds download_poll{500};
    /// Free space where models are downloaded.
    std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_disk_bytes = available_disk_bytes;
  };

  /// Progress of a download: phase, detail, downloaded bytes, total bytes.
  using DownloadProgress = std::function<void(const std::string&, const std::string&, std::uint64_t, std::uint64_t)>;

  /// A manager with status "unknown"; starts nothing. Throws "build Orvex Desktop HTTP client".
  static std::shared_ptr<DevureManager> create();
  static std::shared_ptr<DevureManager> create(Options options);
  ~DevureManager() override;
  DevureManager(const DevureManager&) = delete;
  DevureManager& operator=(const DevureManager&) = delete;

  // --- status ---------------------------------------------------------------------------------

  /// A copy of the published status.
  DevureStatus status() const;
  /// Stamps `status` with the current time, stores it and sends it to the status subscribers.
  void set_status(DevureStatus status);
  /// Publishes the current status with phase "error" and `message` as its detail.
  void set_error(const std::string& message);
  /// A receiver of every status published from now on (capacity 32).
  Broadcast<DevureStatus>::Receiver subscribe_status() const;
  /// One health request to `base_url` (1.2 s); nothing when it fails or the answer is not a
  /// 2xx JSON body. Publishes nothing.
  std::optional<DevureStatus> probe(const std::string& base_url, const std::string& key) const;
  /// Probes the server the published status names and publishes what it answers; returns the
  /// status stored afterwards. Sends nothing without a base URL or a key.
  DevureStatus refresh();

  // --- key ------------------------------------------------------------------------------------

  /// Reads or creates the server key (see server_key.h) and keeps it for later requests.
  std::string ensure_api_key();
  std::optional<std::string> api_key() const override;

  // --- start-up -------------------------------------------------------------------------------

  /// The start-up sequence: one at a time; adopts a server answering "ready", "unloaded" or
  /// "not_installed", waits for one still loading, else starts the daemon and waits up to the
  /// ready timeout. Returns the base URL when the server is ready. Throws when the key, env.sh,
  /// the daemon's start or a stale daemon's stop fails (the last published status stays).
  std::optional<std::string> ensure(const std::filesystem::path& resources_root);
  /// Stops the daemon this application started and runs the start-up sequence again.
  void reload(const std::filesystem::path& resources_root);
  /// The page's status request: runs the start-up sequence the first time (publishing a
  /// failure as the error status), and refreshes from the server afterwards.
  DevureStatus get_status();

  // --- turn preparation -----------------------------------------------------------------------

  std::string selected_model_id() override;
  std::optional<std::string> ensure_for_turn(const std::filesystem::path& resources_root) override;
  /// POST {base}/v1/orvex/models/{id pieces}/load (90 s); throws unless the server answers 2xx
  /// with "resident": true.
  void load_model_at(const std::string& base_url, const std::string& key, const std::string& model_id) const;
  nlohmann::json codex_model_catalog(const std::string& base_url, const std::string& key) override;

  // --- telemetry ------------------------------------------------------------------------------

  /// The published status's base URL, else the configured one without trailing "/".
  std::string inference_base_url() const;
  /// One snapshot (2 s). Throws "Devure inference telemetry is unreachable at {base}",
  /// "... returned {status}" or "... returned an unreadable payload".
  DevureInference inference_snapshot();
  /// Starts the stream task unless one runs. `app` must outlive the task (the application's
  /// handle does; the task ends at stop_inference_stream or stop_service).
  void start_inference_stream(contract::AppHandle& app);
  /// Ends the stream task, if any, and waits until it has ended.
  void stop_inference_stream();
  /// Keeps `record` as the latest and sends it to the telemetry subscribers.
  void record_inference(const DevureInference& record);
  std::optional<DevureInference> latest_inference() const;
  Broadcast<DevureInference>::Receiver subscribe_inference() const;

  // --- settings and unload --------------------------------------------------------------------

  /// GET /v1/orvex/settings (2 s). Throws "Devure settings are unreachable at {base}".
  DevureSettingsExchange settings_snapshot();
  /// PUT /v1/orvex/settings with `patch` as the body (10 s).
  DevureSettingsExchange settings_update(const nlohmann::json& patch);
  /// POST /v1/orvex/model/unload (20 s); a release is followed by a refresh. Throws "Devure is
  /// unreachable at {base}" or "Devure refused to free the model ({status})".
  DevureUnloadOutcome unload_model();

  // --- models ---------------------------------------------------------------------------------

  /// Downloads the catalogue model into the managed models root with the managed runtime's
  /// huggingface_hub, verifying every shard's SHA-256, then selects it. Blocks throughout.
  DevureModelHit download_model_with_progress(const std::string& model_id, const DownloadProgress& progress);
  /// Removes the managed copy of the model, stopping the managed daemon and clearing the
  /// selection first when that copy is selected.
  void delete_model(const std::string& model_id);

  // --- supervision ----------------------------------------------------------------------------

  /// The supervised service's stop: ends the stream task, then stops the managed daemon.
  void stop_service();

 private:
  DevureManager(Options options, http::Client client);

  void run_inference_stream(contract::AppHandle& app, std::stop_token stop);
  /// One stream connection; true when the server ended it cleanly, throws when it failed.
  bool read_inference_stream(contract::AppHandle& app, const std::stop_token& stop);
  DevureSettingsExchange settings_request(http::Request request);
  /// Publishes the current status with `phase` and `detail` (and more, through `edit`).
  void publish(std::string phase, std::string detail, const std::function<void(DevureStatus&)>& edit = {});

  const Options options_;
  const http::Client client_;

  mutable std::shared_mutex status_mutex_;
  DevureStatus status_;
  Broadcast<DevureStatus>::Sender status_sender_;

  mutable std::mutex key_mutex_;
  std::optional<std::string> key_;

  std::mutex startup_mutex_;  // held for a whole start-up sequence

  mutable std::shared_mutex telemetry_mutex_;
  std::optional<DevureInference> latest_;
  Broadcast<DevureInference>::Sender telemetry_sender_;

  std::mutex stream_mutex_;
  std::optional<Task<void>> stream_;
};

}  // namespace orvex::devure
