// Device sign-in: the desktop gets its API key for Orvex Cloud without the user typing one. The
// sign-in service of our web origin issues a one-time device code and a verification link; the
// page opens the link in the browser and then polls, one request per poll, until the user has
// approved the pairing there. The issued key is handed to the caller's store; the pairing itself
// lives only in memory and never survives a restart.
//
// One DeviceAuthManager is shared for the life of the application. Its lock is held only to
// read, copy or replace the pending pairing, never across a request, so a slow service blocks
// neither cancel nor another command.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/http_client.h"

namespace orvex::cloud {

/// Each sign-in request is bounded by this total time.
inline constexpr std::chrono::milliseconds kSignInRequestTimeout{20'000};
/// A begin reuses the pending pairing while more than this many seconds remain.
inline constexpr std::uint64_t kPairingReuseSeconds = 10;

/// The web origin of the sign-in service, without a trailing "/": ORVEX_FORGEWAY_URL trimmed and
/// without trailing slashes when something is left; else the local web origin when the resolved
/// backend URL names 127.0.0.1 or localhost; else (also when the backend cannot be resolved) the
/// public web origin. Never fails.
std::string forgeway_origin();

/// The browser link of a pairing: `verification_uri` as sent when it begins with "http" (exactly
/// these lower-case letters), else the origin followed directly by it.
std::string join_verification_link(std::string_view origin, std::string_view verification_uri);

/// Returns `link` when the browser may be sent there: an absolute URL without user name or
/// password, https (or http on a loopback host), on the same origin as `origin`. Throws
/// orvex::Error "sign-in service sent a verification link outside {origin}" otherwise, so a
/// link from a compromised or misconfigured service is never opened.
std::string checked_verification_link(std::string_view link, std::string_view origin);

/// What the page gets from account_begin_sign_in.
struct SignInBegin {
  std::string verification_uri;
  std::uint64_t expires_at_epoch_s = 0;
};

/// One poll's outcome: "pending", "active", or "expired" with a reason for the user.
struct SignInPoll {
  enum class Status { Pending, Active, Expired };
  Status status = Status::Pending;
  std::string reason;  ///< Expired only

  static SignInPoll pending() { return {Status::Pending, {}}; }
  static SignInPoll active() { return {Status::Active, {}}; }
  static SignInPoll expired(std::string reason) { return {Status::Expired, std::move(reason)}; }
};

/// {"verificationUri", "expiresAtEpochS"}.
void to_json(nlohmann::ordered_json& j, const SignInBegin& begin);
/// {"status": "pending"|"active"} or {"status": "expired", "reason"}.
void to_json(nlohmann::ordered_json& j, const SignInPoll& poll);

class DeviceAuthManager {
 public:
  /// Receives the issued API key and stores it; a throw keeps the pairing pending.
  using KeyStore = std::function<void(std::string_view key)>;
  /// The current time in whole seconds since the epoch (0 before it).
  using EpochClock = std::function<std::uint64_t()>;

  /// No pairing pending; redirects are never followed (a 3xx answer is a status like any other).
  /// The origin is computed afresh at every step by `origin` (forgeway_origin in the application).
  explicit DeviceAuthManager(std::function<std::string()> origin = forgeway_origin, EpochClock clock = {},
                             std::chrono::milliseconds request_timeout = kSignInRequestTimeout);
  DeviceAuthManager(const DeviceAuthManager&) = delete;
  DeviceAuthManager& operator=(const DeviceAuthManager&) = delete;

  /// Starts a pairing, or returns the pending one unchanged while more than 10 s of it remain
  /// (no request then). POST {origin}/api/auth/device/init; the link is checked with
  /// checked_verification_link before it replaces the pending pairing. Throws orvex::Error:
  /// "reach the Forgeway sign-in service" over the transport failure; "sign-in service
  /// redirected the pairing request; the Forgeway deploy is missing the public device routes"
  /// for a 3xx; "sign-in service refused pairing start ({status} {reason})" for another
  /// non-2xx; "parse pairing start" over the decoding failure; the link check's error. A failed
  /// begin leaves the pending pairing as it was.
  SignInBegin begin();

  /// One poll step. Nothing pending: "expired" ("no sign-in in progress"); the expiry reached:
  /// "expired" ("the browser link expired; start sign-in again") and the pairing dropped; both
  /// without a request. Otherwise POST {origin}/api/auth/device/token with {"device_code"}:
  /// 200 reads {"orvex_api_key"} ("parse pairing result" on failure), stores it through `store`
  /// and then drops the pairing and answers "active"; 404 or 410 drop it, "expired" (link
  /// expired); 409 drops it, "expired" ("this link was already used; start sign-in again");
  /// 428 "pending"; any other status throws "sign-in service error ({status})"; a transport
  /// failure throws "reach the Forgeway sign-in service". Every failure keeps the pairing.
  SignInPoll poll(const KeyStore& store);

  /// Forgets the pending pairing, if any. A request already under way is not stopped.
  void cancel();

 private:
  struct PendingPair {
    std::string device_code;  // a credential: never shown or written anywhere
    std::string verification_uri;
    std::uint64_t expires_at_epoch_s = 0;
  };

  std::uint64_t now_epoch_s() const;

  std::function<std::string()> origin_;
  EpochClock clock_;
  http::Client client_;
  std::mutex mutex_;
  std::optional<PendingPair> pending_;
};

}  // namespace orvex::cloud
