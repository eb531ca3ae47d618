// The client of the maker's hosted research-agent runtime Vantel, and the runtime holder that
// the desktop keeps for it.
//
// VantelClient speaks JSON to one configured base URL with one API key: a small fixed set of
// operations on a sync session (one remote session per local one) and on the desktop's async
// runtime. Every operation is one exchange with checks before and after it; nothing is retried,
// cached or polled here (the poller decides what to retry). Requests go through the account
// request path, so the key is sent only over https or to a loopback host and never to a
// redirect target. A client never changes after connect and is shared by reference count.
//
// Every failure is an orvex::Error carrying a VantelClientError marker, whose kind and status
// tell the caller what to do; its message is the display text ("Vantel HTTP 404: ...").
//
// VantelRuntime holds the current client in a slot (empty while no key is configured) and the
// registry of per-session pollers. Callers take the client for each piece of work and keep the
// handle they took, so a reload never disturbs requests in flight.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/vantel/models.h"
#include "cloud/vantel/poller.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/http_client.h"

namespace orvex::cloud::vantel {

/// Every request to the runtime is bounded by this total time, body included.
inline constexpr std::chrono::milliseconds kVantelRequestTimeout{30'000};
/// The User-Agent of the research-agent client.
inline constexpr std::string_view kVantelUserAgent = "orvex-desktop-vantel/0.1";

/// The marker of every client failure.
struct VantelClientError {
  enum class Kind { Configuration, Transport, Http, Protocol };
  Kind kind = Kind::Protocol;
  std::uint16_t status = 0;  ///< Http only
  std::string detail;        ///< the message (the detail for Http)

  /// "Vantel client configuration: {}", "Vantel backend unavailable: {}", "Vantel HTTP {}: {}"
  /// or "Vantel protocol error: {}".
  std::string display() const;
  /// The key was refused: Http 401 or 403.
  bool refused_key() const;
  /// Worth retrying: Transport, or Http 429 or 500 to 599.
  bool transient() const;

  /// An Error carrying this marker, its message the display text.
  Error error() const;
};

/// The error of each kind.
Error configuration_error(std::string message);
Error transport_error(std::string message);
Error http_error(std::uint16_t status, std::string detail);
Error protocol_error(std::string message);
/// A protocol error whose message is the failure's outermost message.
Error protocol_error(const Error& failure);

/// The client marker anywhere in the chain, or nullptr.
const VantelClientError* client_error(const Error& error);

/// The id itself when it may stand as one path segment (ASCII letters, digits, "-", "." and
/// "_", not empty); otherwise the configuration error "invalid runtime id".
std::string segment(std::string_view id);

class VantelClient {
 public:
  /// Checks the key (blank: "API key is required", checked first), removes every trailing "/"
  /// of the base URL and appends one, parses it ("invalid backend URL: {}") and requires http or
  /// https ("backend URL must use http or https"). All configuration errors.
  static std::shared_ptr<const VantelClient> connect(std::string_view base_url, std::string api_key,
                                                     std::chrono::milliseconds timeout = kVantelRequestTimeout);

  /// The normalised base URL, ending in exactly one "/".
  const std::string& base_url() const { return base_url_; }

  // Sync sessions. The id is checked with segment before anything is sent. A stop request
  // cancels a request in flight (a transport error).
  RuntimeProjection create_sync_session(const SyncCreateRequest& request, std::stop_token stop = {}) const;
  RuntimeProjection sync_session(std::string_view id, std::stop_token stop = {}) const;
  /// Validates the request, sends it and checks the receipt: validate_for, then a sync receipt
  /// of this very id ("Sync command receipt runtime identity drifted").
  CommandReceipt command_sync(std::string_view id, const SyncCommandRequest& request, std::stop_token stop = {}) const;
  /// One page after `after_sequence`; `limit` is clamped to 1..500; every event is validated.
  std::vector<VantelEvent> sync_events(std::string_view id, std::uint64_t after_sequence, std::uint16_t limit,
                                       std::stop_token stop = {}) const;

  // The async runtime. Projections whose two async ids are present and differ fail with
  // "Async Vantel compatibility identity drifted".
  RuntimeProjection ensure_async(const AsyncEnsureRequest& request, std::stop_token stop = {}) const;
  RuntimeProjection async_runtime(std::stop_token stop = {}) const;
  /// Only message, intervene, redirect_objective and request_checkpoint ("async send only
  /// accepts message/instruction commands"); posted to the messages path.
  CommandReceipt send_async_message(const AsyncCommandRequest& request, std::stop_token stop = {}) const;
  /// Any kind; posted to the commands path.
  CommandReceipt send_async_command(const AsyncCommandRequest& request, std::stop_token stop = {}) const;
  std::vector<VantelEvent> async_events(std::uint64_t after_sequence, std::uint16_t limit,
                                        std::stop_token stop = {}) const;

 private:
  struct Token {};

 public:
  VantelClient(Token, std::string base_url, std::string api_key, std::chrono::milliseconds timeout);

 private:
  // One exchange: the whole body of a 2xx answer, or the error of any other outcome.
  std::string exchange(std::string_view method, std::string_view path, const QueryPairs& query,
                       const std::optional<nlohmann::ordered_json>& body, const std::stop_token& stop) const;
  CommandReceipt post_async_command(std::string_view path, const AsyncCommandRequest& request,
                                    const std::stop_token& stop) const;
  std::vector<VantelEvent> events(std::string_view path, std::uint64_t after_sequence, std::uint16_t limit,
                                  const std::stop_token& stop) const;
  RuntimeProjection projection(std::string_view method, std::string_view path,
                               const std::optional<nlohmann::ordered_json>& body, bool check_async,
                               const std::stop_token& stop) const;

  std::string base_url_;
  std::string api_key_;
  http::Client http_;
};

/// The shared holder of the hosted research-agent runtime.
class VantelRuntime {
 public:
  /// A runtime without a client and with no pollers, waiting on `clock`.
  explicit VantelRuntime(const Clock& clock = SystemClock::instance());

  /// A runtime whose slot holds a client connected with these values; a connect error is
  /// thrown unchanged.
  static std::shared_ptr<VantelRuntime> configured(std::string_view base_url, std::string api_key,
                                                   std::chrono::milliseconds timeout = kVantelRequestTimeout,
                                                   const Clock& clock = SystemClock::instance());

  VantelRuntime(const VantelRuntime&) = delete;
  VantelRuntime& operator=(const VantelRuntime&) = delete;

  /// The current client, or the configuration error "Orvex Vantel is not configured".
  std::shared_ptr<const VantelClient> client() const;
  /// Whether the slot holds a client.
  bool has_client() const;

  /// Connects a new client (a failure is thrown and the old client stays), stops every poll
  /// task, then puts the new client in the slot.
  void reconfigure(std::string_view base_url, std::string api_key,
                   std::chrono::milliseconds timeout = kVantelRequestTimeout);
  /// Stops every poll task, then empties the slot.
  void disable();

  VantelPoller& poller() { return poller_; }
  const Clock& clock() const { return poller_.clock(); }

 private:
  mutable std::shared_mutex mutex_;
  std::shared_ptr<const VantelClient> client_;
  VantelPoller poller_;
};

}  // namespace orvex::cloud::vantel
