// DevureServer: the application's connection to the local inference server, the maker's Devure
// daemon on 127.0.0.1: the HTTP client, the server key and the published server status with its
// broadcast (which the status relay turns into "devure:status"). The start-up sequence, the
// telemetry feed, the settings and the turn preparation all reach the server through it.
//
// Created once by DevureManager and shared. Every member is safe from any thread; the requests
// block their caller.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "core/channels.h"
#include "core/error.h"
#include "core/http_client.h"
#include "devure/status.h"

namespace orvex::devure {

/// True for a transport failure that happened while the body was being read.
bool failed_in_body(const Error& error);

class DevureServer {
 public:
  explicit DevureServer(http::Client client);

  const http::Client& client() const { return client_; }

  // --- status ---------------------------------------------------------------------------------

  /// A copy of the published status.
  DevureStatus status() const;
  /// Stamps `status` with the current time, stores it and sends it to the status subscribers.
  void set_status(DevureStatus status);
  /// Publishes the current status with phase "error" and `message` as its detail.
  void set_error(const std::string& message);
  /// Publishes the current status with `phase` and `detail` (and more, through `edit`).
  void publish(std::string phase, std::string detail, const std::function<void(DevureStatus&)>& edit = {});
  /// A receiver of every status published from now on (capacity 32).
  Broadcast<DevureStatus>::Receiver subscribe_status() const;
  /// One health request to `base_url` (1.2 s); nothing when it fails or the answer is not a
  /// 2xx JSON body. Publishes nothing.
  std::optional<DevureStatus> probe(const std::string& base_url, const std::string& key) const;
  /// Probes the server the published status names and publishes what it answers; returns the
  /// status stored afterwards. Sends nothing without a base URL or a key.
  DevureStatus refresh();
  /// The published status's base URL, else the configured one without trailing "/".
  std::string base_url() const;

  // --- key ------------------------------------------------------------------------------------

  /// Reads or creates the server key (see server_key.h) and keeps it for later requests.
  std::string ensure_api_key();
  /// The key from the environment, else the one kept.
  std::optional<std::string> api_key() const;

 private:
  const http::Client client_;

  mutable std::shared_mutex status_mutex_;
  DevureStatus status_;
  Broadcast<DevureStatus>::Sender status_sender_;

  mutable std::mutex key_mutex_;
  std::optional<std::string> key_;
};

}  // namespace orvex::devure
