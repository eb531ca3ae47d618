/*
 * Fetches the account snapshot and keeps the last good one in a single cache slot guarded by
 * mutex_. read chooses between a recent cached copy, a new fetch and, when the fetch fails, an
 * older cached copy marked stale. The slot is tagged with a hash of base URL and key, so a copy
 * fetched for another account or backend is not served. The mutex is never held during a request,
 * so concurrent reads may each fetch, and the last to store wins.
 */
#include "cloud/account_client.h"

#include <nlohmann/json.hpp>

#include "cloud/account_request.h"
#include "core/error.h"
#include "core/report.h"
#include "core/siphash.h"

namespace orvex::cloud {

namespace {

constexpr std::string_view kSnapshotPath = "/api/v1/desktop/account-snapshot";
constexpr std::string_view kCreditsUnknownPath = "/api/v1/billing/credits-unknown";

http::ClientOptions account_http_options(std::chrono::milliseconds timeout) {
  http::ClientOptions options;
  options.timeout = timeout;
  return options;
}

// The snapshot of one fetch, or why there is none.
std::variant<CloudSnapshot, AccountError> fetch_snapshot(const http::Client& client, std::string_view base_url,
                                                         std::string_view api_key) {
  std::variant<std::string, AccountError> body =
      body_of(account_send(client, http::Request::get(account_endpoint(base_url, kSnapshotPath)), api_key));
  if (auto* error = std::get_if<AccountError>(&body)) return std::move(*error);
  CloudSnapshot snapshot;
  try {
    // Whatever the reader throws becomes a Malformed error, so read can treat it like any other
    // failed fetch.
    snapshot = read_cloud_snapshot(std::get<std::string>(body));
  } catch (...) {
    return AccountError::malformed(to_error(std::current_exception()).message());
  }
  if (!is_supported_snapshot_schema(snapshot.schema_version)) {
    return AccountError{AccountError::Kind::UnsupportedSchema, snapshot.schema_version};
  }
  return snapshot;
}

SnapshotRead from_cache(const CachedSnapshot& cached, bool stale, std::optional<std::string> message) {
  SnapshotRead read;
  read.snapshot = cached.snapshot;
  read.fetched_at = cached.fetched_at;
  read.stale = stale;
  read.message = std::move(message);
  return read;
}

}  // namespace

// The separator byte cannot occur in valid UTF-8 and keeps the two parts apart: without it, "ab"
// with "c" and "a" with "bc" would feed the same bytes to the hasher. The fixed hasher keys make
// equal inputs give equal results.
std::uint64_t connection_identity(std::string_view base_url, std::string_view api_key) {
  SipHasher13 hasher(0, 0);
  const std::string_view separator("\xff", 1);
  hasher.write(base_url);
  hasher.write(separator);
  hasher.write(api_key);
  hasher.write(separator);
  return hasher.finish();
}

AccountCloudClient::AccountCloudClient(std::chrono::milliseconds request_timeout)
    : http_(account_http_options(request_timeout)) {}

SnapshotRead AccountCloudClient::read(std::string_view base_url, const std::optional<std::string>& api_key,
                                      time::Instant now, bool force_refresh) {
  if (!api_key) {
    // Signing out also drops the copy, so it cannot reappear later.
    clear_cache();
    SnapshotRead read;
    read.sign_in_required = true;
    return read;
  }
  // Looked up even for a forced refresh, because the copy is also the fallback if the fetch fails.
  std::optional<CachedSnapshot> cached = cached_for(connection_identity(base_url, *api_key));
  if (!force_refresh && cached) {
    // A copy from the future (the clock went back) counts as fresh.
    if (time::whole_seconds_between(cached->fetched_at, now) < kSnapshotReuseSeconds) {
      return from_cache(*cached, false, std::nullopt);
    }
  }

  std::variant<CloudSnapshot, AccountError> fetched = fetch_snapshot(http_, base_url, *api_key);
  if (auto* snapshot = std::get_if<CloudSnapshot>(&fetched)) {
    {
      std::lock_guard lock(mutex_);
      // Stored as a copy, since the snapshot itself is moved into the result below. Its age counts
      // from the caller's `now`, taken before the request.
      cache_ = CachedSnapshot{*snapshot, connection_identity(base_url, *api_key), now};
    }
    SnapshotRead read;
    read.snapshot = std::move(*snapshot);
    read.fetched_at = now;
    return read;
  }

  const AccountError& error = std::get<AccountError>(fetched);
  // A rejected key never falls back to the cached copy; the user is asked to sign in instead.
  if (error.kind == AccountError::Kind::Unauthorized) {
    clear_cache();
    SnapshotRead read;
    read.sign_in_required = true;
    read.message = error.public_message();
    return read;
  }
  if (cached) return from_cache(*cached, true, error.public_message());

  const bool unreadable =
      error.kind == AccountError::Kind::UnsupportedSchema || error.kind == AccountError::Kind::Malformed;
  // Reached only when there is neither a new snapshot nor a cached one to show.
  report_credits_unknown(base_url, *api_key, unreadable ? "malformed_snapshot" : "request_failed");
  SnapshotRead read;
  read.message = error.public_message();
  return read;
}

std::optional<CachedSnapshot> AccountCloudClient::cached_for(std::uint64_t identity) const {
  std::lock_guard lock(mutex_);
  if (cache_ && cache_->identity == identity) return cache_;
  return std::nullopt;
}

void AccountCloudClient::clear_cache() {
  std::lock_guard lock(mutex_);
  cache_.reset();
}

// Its own failures go to standard error and leave the result of read unchanged, but the request is
// made on the calling thread, so read returns only after it ends.
void AccountCloudClient::report_credits_unknown(std::string_view base_url, std::string_view api_key,
                                                std::string_view reason) const {
  http::Request request = http::Request::post(account_endpoint(base_url, kCreditsUnknownPath));
  request.json(nlohmann::json{{"reason", reason}, {"surface", "desktop_account"}});
  std::variant<AccountReply, AccountError> answer = account_send(http_, std::move(request), api_key);
  if (auto* error = std::get_if<AccountError>(&answer)) {
    write_stderr_line("credits_unknown observability report failed: " + error->detail);
  } else if (const AccountReply& reply = std::get<AccountReply>(answer); !reply.ok()) {
    write_stderr_line("credits_unknown observability report failed with status " + http::status_text(reply.status));
  }
}

}  // namespace orvex::cloud
