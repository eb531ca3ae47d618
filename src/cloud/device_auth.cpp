/*
 * Runs the device pairing that ends with an API key in the caller's store. begin obtains a device
 * code and a checked browser link and keeps them as the one pending pairing; poll exchanges that
 * code for the key, reports that approval is still awaited, or ends the pairing. Both work out the
 * origin anew and share pending_ under mutex_, which they release before sending. Expiry is judged
 * by the local clock before a poll is sent, and by the service's status afterwards.
 */
#include "cloud/device_auth.h"

#include <chrono>
#include <limits>

#include "cloud/hosted_locations.h"
#include "config/backend.h"
#include "core/error.h"
#include "core/json_reader.h"
#include "core/text.h"
#include "core/url.h"
#include "instance/environment.h"

namespace orvex::cloud {

namespace {

constexpr const char* kOriginVariable = "ORVEX_FORGEWAY_URL";
constexpr std::string_view kInitPath = "/api/auth/device/init";
constexpr std::string_view kTokenPath = "/api/auth/device/token";
constexpr std::string_view kUnreachable = "reach the Forgeway sign-in service";
constexpr std::string_view kLinkExpired = "the browser link expired; start sign-in again";

struct InitResponse {
  std::string device_code;
  std::string verification_uri;
  std::uint64_t expires_in = 0;
};

struct TokenResponse {
  std::string orvex_api_key;
};

InitResponse read_init_response(std::string_view text) {
  using R = InitResponse;
  static const json::RecordSpec<R> spec = json::RecordSpec<R>("InitResponse")
                                              .field("device_code", &R::device_code)
                                              .field("verification_uri", &R::verification_uri)
                                              .field("expires_in", &R::expires_in);
  return spec.read_text(text);
}

TokenResponse read_token_response(std::string_view text) {
  using R = TokenResponse;
  static const json::RecordSpec<R> spec = json::RecordSpec<R>("TokenResponse").field("orvex_api_key", &R::orvex_api_key);
  return spec.read_text(text);
}

http::ClientOptions sign_in_options(std::chrono::milliseconds timeout) {
  http::ClientOptions options;
  options.timeout = timeout;
  // With redirects off, a 3xx reaches begin and poll as a plain status, and the device code or key
  // exchange stays with the origin that was asked.
  options.max_redirects = 0;
  return options;
}

std::string trim_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return std::string(text);
}

// Adds the "reach" context to failures of the exchange itself. An HTTP error status is returned as
// a response, and the callers decide what it means.
http::Response send(const http::Client& client, const http::Request& request) {
  try {
    return client.send(request);
  } catch (...) {
    throw to_error(std::current_exception()).context(std::string(kUnreachable));
  }
}

}  // namespace

std::string forgeway_origin() {
  if (std::optional<std::string> value = instance::env_text(kOriginVariable)) {
    // Trimming comes first so that slashes followed by spaces are removed too. A value of only
    // slashes becomes empty and falls through to the backend-based choice.
    std::string origin = trim_trailing_slashes(trim(*value));
    if (!origin.empty()) return origin;
  }
  std::string backend_url;
  try {
    backend_url = config::resolve().backend_url;
  } catch (...) {
    return std::string(kPublicWebOrigin);
  }
  // This is a plain text search over the whole URL, so a port or path around the name does not
  // matter.
  if (backend_url.find("127.0.0.1") != std::string::npos || backend_url.find("localhost") != std::string::npos) {
    return std::string(kLocalWebOrigin);
  }
  return std::string(kPublicWebOrigin);
}

std::string join_verification_link(std::string_view origin, std::string_view verification_uri) {
  if (verification_uri.starts_with("http")) return std::string(verification_uri);
  return std::string(origin) + std::string(verification_uri);
}

std::string checked_verification_link(std::string_view link, std::string_view origin) {
  std::optional<Url> url = Url::try_parse(link);
  std::optional<Url> expected = Url::try_parse(origin);
  // Both texts must parse, so an unusable origin refuses every link. Plain http is accepted on a
  // loopback host only, which lets a local sign-in service work.
  const bool allowed = url && expected && url->has_host() && !url->has_credentials() &&
                       (url->scheme() == "https" || (url->scheme() == "http" && url->is_loopback_host())) &&
                       url->same_origin(*expected);
  if (!allowed) throw Error("sign-in service sent a verification link outside " + std::string(origin));
  return url->str();
}

void to_json(nlohmann::ordered_json& j, const SignInBegin& begin) {
  j = nlohmann::ordered_json{{"verificationUri", begin.verification_uri},
                             {"expiresAtEpochS", begin.expires_at_epoch_s}};
}

void to_json(nlohmann::ordered_json& j, const SignInPoll& poll) {
  switch (poll.status) {
    case SignInPoll::Status::Pending:
      j = nlohmann::ordered_json{{"status", "pending"}};
      break;
    case SignInPoll::Status::Active:
      j = nlohmann::ordered_json{{"status", "active"}};
      break;
    case SignInPoll::Status::Expired:
      j = nlohmann::ordered_json{{"status", "expired"}, {"reason", poll.reason}};
      break;
  }
}

DeviceAuthManager::DeviceAuthManager(std::function<std::string()> origin, EpochClock clock,
                                     std::chrono::milliseconds request_timeout)
    : origin_(std::move(origin)), clock_(std::move(clock)), client_(sign_in_options(request_timeout)) {}

// Uses the injected clock when there is one. begin and poll call this while holding mutex_, so
// that clock must not call back into the manager.
std::uint64_t DeviceAuthManager::now_epoch_s() const {
  if (clock_) return clock_();
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

SignInBegin DeviceAuthManager::begin() {
  const std::string origin = origin_();
  {
    std::lock_guard lock(mutex_);
    // Reuse needs more than ten seconds left: a pairing that expires at 1600 is returned at 1589
    // but replaced at 1590. This spares the user a link about to lapse.
    if (pending_ && pending_->expires_at_epoch_s > now_epoch_s() + kPairingReuseSeconds) {
      return SignInBegin{pending_->verification_uri, pending_->expires_at_epoch_s};
    }
  }

  http::Request request = http::Request::post(origin + std::string(kInitPath));
  request.body("", "application/json");
  http::Response response = send(client_, request);
  if (response.status >= 300 && response.status <= 399) {
    throw Error(
        "sign-in service redirected the pairing request; the Forgeway deploy is missing the public device routes");
  }
  if (!response.ok()) throw Error("sign-in service refused pairing start (" + response.status_text() + ")");
  InitResponse init = with_context("parse pairing start", [&] { return read_init_response(response.body); });

  PendingPair pair;
  pair.device_code = std::move(init.device_code);
  // A link that fails the check throws here, before pending_ is touched, so an earlier pairing
  // survives.
  pair.verification_uri = checked_verification_link(join_verification_link(origin, init.verification_uri), origin);
  // The clock is read after the answer arrives, so the lifetime counts from receipt: 600 seconds
  // received at 1000 expires at 1600.
  const std::uint64_t now = now_epoch_s();
  // A service-sent lifetime that would pass the end of time ends there instead.
  pair.expires_at_epoch_s = init.expires_in > std::numeric_limits<std::uint64_t>::max() - now
                                ? std::numeric_limits<std::uint64_t>::max()
                                : now + init.expires_in;
  // The result is copied out before pair is moved into pending_ below.
  SignInBegin begun{pair.verification_uri, pair.expires_at_epoch_s};
  // The lock is taken again only for the swap. When two begins overlap, the one that finishes last
  // leaves its pairing in place.
  std::lock_guard lock(mutex_);
  pending_ = std::move(pair);
  return begun;
}

SignInPoll DeviceAuthManager::poll(const KeyStore& store) {
  const std::string origin = origin_();
  PendingPair pair;
  {
    std::lock_guard lock(mutex_);
    if (!pending_) return SignInPoll::expired("no sign-in in progress");
    // The expiry second itself already counts as expired, and no request is sent for it.
    if (now_epoch_s() >= pending_->expires_at_epoch_s) {
      pending_.reset();
      return SignInPoll::expired(std::string(kLinkExpired));
    }
    // Works on a copy, since cancel or another begin may change pending_ during the request. The
    // lock must be released by the end of this block because settle takes the same non-recursive
    // mutex.
    pair = *pending_;
  }
  // Drops the pairing this poll asked about; one that a later begin put in its place stays.
  auto settle = [&] {
    std::lock_guard lock(mutex_);
    if (pending_ && pending_->device_code == pair.device_code) pending_.reset();
  };

  http::Request request = http::Request::post(origin + std::string(kTokenPath));
  request.json(nlohmann::json{{"device_code", pair.device_code}});
  http::Response response = send(client_, request);
  switch (response.status) {
    case 200: {
      TokenResponse token = with_context("parse pairing result", [&] { return read_token_response(response.body); });
      // Storing comes before settle so that a store that throws leaves the device code available
      // for another poll.
      store(token.orvex_api_key);
      settle();
      return SignInPoll::active();
    }
    case 404:
    case 410:
      settle();
      return SignInPoll::expired(std::string(kLinkExpired));
    case 409:
      settle();
      return SignInPoll::expired("this link was already used; start sign-in again");
    // The user has not approved yet, so the pairing stays and the page can poll again.
    case 428:
      return SignInPoll::pending();
    // Unlisted statuses throw without settling, so a passing service error does not cost the user
    // the pairing.
    default:
      throw Error("sign-in service error (" + std::to_string(response.status) + ")");
  }
}

void DeviceAuthManager::cancel() {
  std::lock_guard lock(mutex_);
  pending_.reset();
}

}  // namespace orvex::cloud
