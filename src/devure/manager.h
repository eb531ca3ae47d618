// DevureManager: the one object through which the application drives the local inference
// server, the maker's Devure daemon on 127.0.0.1. It owns the connection to the server
// (DevureServer: client, key, published status), the telemetry feed (InferenceFeed), and runs
// the start-up sequence that adopts a running server or starts the daemon and waits for it, and
// the model load before an agent turn. The server's settings (server_settings.h) and the model
// weights (model_store.h) are reached through the same objects. The daemon runs detached and is
// found again through its pid file, so the manager holds no process.
//
// Created once at start-up and always held by a std::shared_ptr. Every method is safe from any
// thread. Methods that talk to the server or wait block their caller: call them from task
// threads (process_pool().spawn_blocking), never from the fixed pool or the GTK thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "devure/inference_feed.h"
#include "devure/local_server.h"
#include "devure/model_store.h"
#include "devure/server.h"
#include "devure/status.h"

namespace orvex::devure {

/// The page event of every published status.
inline constexpr std::string_view kStatusEvent = "devure:status";

class DevureManager final : public LocalServer {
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

  /// A manager with status "unknown"; starts nothing. Throws "build Orvex Desktop HTTP client".
  static std::shared_ptr<DevureManager> create();
  static std::shared_ptr<DevureManager> create(Options options);
  ~DevureManager() override;
  DevureManager(const DevureManager&) = delete;
  DevureManager& operator=(const DevureManager&) = delete;

  /// The connection to the server: its client, key and published status.
  DevureServer& server() const { return *server_; }
  /// The inference telemetry: snapshot and stream.
  InferenceFeed& inference() const { return *inference_; }
  /// How models are downloaded.
  const ModelStoreOptions& model_store() const { return model_store_; }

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

  // --- turn preparation (LocalServer) -----------------------------------------------------------

  std::string selected_model_id() override;
  std::optional<std::string> ensure_for_turn(const std::filesystem::path& resources_root) override;
  std::optional<std::string> api_key() const override { return server_->api_key(); }
  /// POST {base}/v1/orvex/models/{id pieces}/load (90 s); throws unless the server answers 2xx
  /// with "resident": true.
  void load_model_at(const std::string& base_url, const std::string& key, const std::string& model_id) const;
  nlohmann::json codex_model_catalog(const std::string& base_url, const std::string& key) override;

  // --- supervision ----------------------------------------------------------------------------

  /// The supervised service's stop: ends the telemetry stream, then stops the managed daemon.
  void stop_service();

 private:
  DevureManager(Options options, http::Client client);

  const Options options_;
  const std::shared_ptr<DevureServer> server_;
  const std::shared_ptr<InferenceFeed> inference_;
  const ModelStoreOptions model_store_;

  std::mutex startup_mutex_;  // held for a whole start-up sequence
};

}  // namespace orvex::devure
