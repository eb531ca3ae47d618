// The desktop's view of the user's hosted Orvex Cloud account. AccountCloudClient fetches the
// account snapshot with the device's API key, keeps the last good one in memory for the
// connection (backend URL and key) it came from, reuses it for 60 seconds, falls back to it when
// the backend cannot be reached, and tells the backend that the credits are unknown when it has
// no copy at all. Every outcome is one SnapshotRead, which never fails: the callers (account
// summary, turn admission, billing) decide what to show or refuse.
//
// Start-up creates one shared client for the page commands; turn admission makes its own, with
// an empty cache, for every turn. A client is safe to use from any number of threads at once:
// the cache's lock is held only to copy, replace or empty the slot, never across a request, so
// concurrent reads each fetch and the last successful one to store wins the slot.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/account_snapshot.h"
#include "cloud/billing.h"
#include "core/http_client.h"
#include "core/time.h"

namespace orvex::cloud {

/// Every account request is bounded by this total time, from connecting to the last body byte.
inline constexpr std::chrono::milliseconds kAccountRequestTimeout{12'000};
/// A cached snapshot younger than this many whole seconds is reused without a request.
inline constexpr std::int64_t kSnapshotReuseSeconds = 60;

/// The in-memory key of a cached snapshot: SipHash-1-3 with zero keys over the base URL exactly
/// as given (a trailing "/" counts), a 0xFF byte, the API key and a 0xFF byte. Never stored,
/// logged or sent.
std::uint64_t connection_identity(std::string_view base_url, std::string_view api_key);

/// The cached snapshot, the connection it was read over and the time passed to that read.
struct CachedSnapshot {
  CloudSnapshot snapshot;
  std::uint64_t identity = 0;
  time::Instant fetched_at;
};

/// The outcome of one read.
struct SnapshotRead {
  std::optional<CloudSnapshot> snapshot;   ///< fresh or cached
  std::optional<std::string> message;      ///< the public message of the failure met, if any
  std::optional<time::Instant> fetched_at; ///< of the returned snapshot; absent exactly without one
  bool stale = false;                      ///< the fetch failed and the snapshot is the cached copy
  bool sign_in_required = false;           ///< no API key, or the backend rejected it
};

class AccountCloudClient {
 public:
  /// An empty cache over an HTTP client whose only setting is the total time per request.
  explicit AccountCloudClient(std::chrono::milliseconds request_timeout = kAccountRequestTimeout);
  AccountCloudClient(const AccountCloudClient&) = delete;
  AccountCloudClient& operator=(const AccountCloudClient&) = delete;

  /// Reads the account snapshot of `base_url` with `api_key`. Without a key the cache is
  /// emptied and nothing is sent (sign_in_required). Unless `force_refresh`, a cached copy of
  /// this connection younger than 60 s (or from the future) is returned as it is. Otherwise
  /// GET {base}/api/v1/desktop/account-snapshot: success replaces the cache with the snapshot
  /// stamped `now`; 401 or 403 empties the cache (sign_in_required); any other failure returns
  /// the cached copy of this connection, of any age, marked stale, or, with none, sends the
  /// credits-unknown report and returns no snapshot. Every failure carries its public message.
  SnapshotRead read(std::string_view base_url, const std::optional<std::string>& api_key, time::Instant now,
                    bool force_refresh);

  /// A copy of the cached snapshot when it was read over `identity`, else nothing.
  std::optional<CachedSnapshot> cached_for(std::uint64_t identity) const;

  /// Empties the cache, so that the next read fetches.
  void clear_cache();

  /// Tells the backend that the balance is unknown: POST {base}/api/v1/billing/credits-unknown
  /// with {"reason": reason, "surface": "desktop_account"}. Never fails: a failure is one line
  /// on standard error.
  void report_credits_unknown(std::string_view base_url, std::string_view api_key, std::string_view reason) const;

  /// Asks the backend for a billing page and returns its checked, normalised URL: for Upgrade a
  /// checkout session (POST {base}/api/v1/billing/checkout-session with {"plan": tier}; the tier
  /// is `tier` when given, else the upgrade tier of this connection's cached snapshot, of any
  /// age), for Manage a portal session (POST {base}/api/v1/billing/portal-session, no body).
  /// Throws orvex::Error with a message for the user: "sign in to manage Orvex Cloud billing"
  /// without a key, "no upgrade is available for this plan; use Manage billing" without a
  /// tier (nothing is sent then), the account error's public message, a checkout check's
  /// message, or validate_billing_url's. Never touches the cache.
  std::string billing_url(BillingAction action, const std::optional<std::string>& tier, std::string_view base_url,
                          const std::optional<std::string>& api_key) const;

 private:
  http::Client http_;
  mutable std::mutex mutex_;
  std::optional<CachedSnapshot> cache_;
};

}  // namespace orvex::cloud
