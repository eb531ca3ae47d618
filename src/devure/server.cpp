/*
 * Keeps one published status and one key behind separate locks and sends health requests with
 * them. After construction, status changes pass through set_status, which stamps, stores and then
 * broadcasts; publish and refresh build the new value first and hand it over. A refresh takes the
 * base URL from the stored status and the key from the environment or memory, then probes.
 */
#include "devure/server.h"

#include "core/clock.h"
#include "core/json.h"
#include "devure/paths.h"
#include "devure/server_key.h"

namespace orvex::devure {

namespace {

constexpr std::chrono::milliseconds kProbeTimeout{1200};
constexpr std::size_t kStatusCapacity = 32;

}  // namespace

bool failed_in_body(const Error& error) {
  const auto* transport = error.find<http::TransportError>();
  return transport && transport->during_body;
}

DevureServer::DevureServer(http::Client client) : client_(std::move(client)) {
  // The receiver made with the channel is dropped: subscribers come later.
  status_sender_ = Broadcast<DevureStatus>::create(kStatusCapacity).first;
  status_.updated_at = now_millis_u64();
}

DevureStatus DevureServer::status() const {
  std::shared_lock lock(status_mutex_);
  return status_;
}

void DevureServer::set_status(DevureStatus status) {
  status.updated_at = now_millis_u64();
  {
    // The lock covers the store alone; the broadcast runs after its release, so readers of
    // status() are not held up by the send.
    std::unique_lock lock(status_mutex_);
    status_ = status;
  }
  status_sender_.send(std::move(status));
}

void DevureServer::set_error(const std::string& message) { publish("error", message); }

void DevureServer::publish(std::string phase, std::string detail, const std::function<void(DevureStatus&)>& edit) {
  // Working on a copy keeps the other fields, such as the base URL, across a phase change; edit
  // runs last, so it can also replace phase and detail.
  DevureStatus next = status();
  next.phase = std::move(phase);
  next.detail = std::move(detail);
  if (edit) edit(next);
  set_status(std::move(next));
}

Broadcast<DevureStatus>::Receiver DevureServer::subscribe_status() const { return status_sender_.subscribe(); }

std::optional<DevureStatus> DevureServer::probe(const std::string& base_url, const std::string& key) const {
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

DevureStatus DevureServer::refresh() {
  DevureStatus current = status();
  if (!current.base_url) return current;
  std::optional<std::string> key = api_key();
  if (!key) return current;
  // A failed probe leaves the stored status, and its time stamp, as they were.
  if (std::optional<DevureStatus> probed = probe(*current.base_url, *key)) set_status(std::move(*probed));
  return status();
}

std::string DevureServer::base_url() const {
  if (std::optional<std::string> stored = status().base_url) return *stored;
  return trim_url(devure_base_url());
}

std::string DevureServer::ensure_api_key() {
  // The file work comes before the lock, so api_key() does not wait on the disk for it.
  std::string key = load_or_create_api_key();
  std::lock_guard lock(key_mutex_);
  key_ = key;
  return key;
}

std::optional<std::string> DevureServer::api_key() const {
  if (std::optional<std::string> key = api_key_from_environment()) return key;
  std::lock_guard lock(key_mutex_);
  return key_;
}

}  // namespace orvex::devure
