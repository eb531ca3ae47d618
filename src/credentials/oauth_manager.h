// The sign-in manager of the agent vendor's ChatGPT subscription: an OAuth authorization-code
// flow with PKCE. begin() opens an attempt and the authorization URL; the browser is redirected
// to a listener on http://localhost:1455/auth/callback (127.0.0.1 only), or the user pastes the
// redirect into complete_manual(). Completion exchanges the code at the token endpoint, reads the
// account from the identity token and stores the Credential. fresh_credential() renews it when
// it expires within five minutes; disconnect() takes the subscription away from every agent.
// Failures the user has to act on stay as one guidance text that status() shows until a success,
// a new attempt or a disconnect clears it. Tokens and codes never appear in a message unmasked.
//
// One manager is built at start-up and shared; tests build their own with settings that point at
// a fake token server.
//
// Thread safety: every member may be called from any thread. The pending attempt and the failure
// sit behind their own mutexes, held only to test, copy or replace them, never across a request;
// renewals and the disconnect are serialized with each other, so a renewal cannot save a
// credential that a disconnect has just deleted, nor two renewals spend one refresh token.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/http_client.h"
#include "codex/credentials.h"
#include "core/worker_pool.h"
#include "credentials/oauth_credential.h"

namespace orvex::codex {
class CodexManager;
}

namespace orvex::credentials::oauth {

/// The vendor's endpoints and identifiers, and the listener's port.
struct OauthSettings {
  std::string authorize_url;
  std::string token_url;
  /// The vendor's public OAuth client identifier of its command-line agent.
  std::string client_id;
  /// The claim namespace of the identity token ("https://{api host}/auth").
  std::string claim_namespace;
  /// The port of the redirect URI, which the vendor has registered for the client.
  std::uint16_t callback_port = 1455;
  /// How long the callback listener waits for the browser.
  std::chrono::milliseconds callback_wait = std::chrono::minutes(5);
};

/// The settings in force: ORVEX_CODEX_OAUTH_ISSUER (an https URL, or http on a loopback host;
/// "/oauth/authorize" and "/oauth/token" below it), ORVEX_CODEX_OAUTH_CLIENT_ID and
/// ORVEX_CODEX_OAUTH_CLAIM_NAMESPACE, each when set and not empty, else the vendor's own.
OauthSettings production_settings();

/// The provider name of the subscription in the agent's configuration.
inline constexpr std::string_view kSubscriptionProvider = "openai-codex-oauth";

enum class AuthState { disconnected, authenticating, ready, expiring, expired, refresh_failed };
enum class AuthAction { connect, wait, none, reauthenticate, retry };

std::string_view auth_state_text(AuthState state);
std::string_view auth_action_text(AuthAction action);

/// The answer of begin().
struct BeginResult {
  std::string authorize_url;
  /// "auto" when the listener runs, "manual" when the user has to paste the redirect.
  std::string mode;
};
void to_json(nlohmann::ordered_json& out, const BeginResult& result);

/// Where the sign-in stands, as the page shows it.
struct Status {
  AuthState state = AuthState::disconnected;
  AuthAction action = AuthAction::connect;
  bool can_use_models = false;
  std::string guidance;
  bool configured = false;
  std::optional<std::string> account_hint;
  /// RFC 3339 UTC with whole seconds and "Z".
  std::optional<std::string> last_refresh;
  std::optional<std::string> expires_at;
};
/// {"state", "action", "canUseModels", "guidance", "configured", "accountHint", "lastRefresh",
/// "expiresAt"} in that order; absent values are null.
void to_json(nlohmann::ordered_json& out, const Status& status);

class Manager final : public codex::SubscriptionCredentials, public std::enable_shared_from_this<Manager> {
 public:
  /// A manager over `store` with no attempt and no failure, on the system clock when `clock` is
  /// null. The callback listener shares the clock, so it may outlive the manager's other owners.
  static std::shared_ptr<Manager> create(std::shared_ptr<CredentialStore> store, OauthSettings settings,
                                         std::shared_ptr<const Clock> clock = nullptr);
  /// The manager start-up shares: production_store() and production_settings().
  static std::shared_ptr<Manager> production();

  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  /// Opens an attempt and answers the URL to open in the browser. Fails with "A ChatGPT
  /// subscription sign-in is already in progress" while one is open, or with the URL parser's
  /// error for a bad authorization URL. Starts the callback listener when its port can be bound
  /// (mode "auto"); otherwise the user pastes (mode "manual"). Clears a recorded failure.
  BeginResult begin();

  /// Completes the open attempt with a pasted redirect (or the listener's request target) and
  /// answers the status. Every failure leaves the attempt open and nothing stored.
  Status complete_manual(std::string_view text);

  /// Drops the open attempt and stops its listener; the failure stays. Never fails.
  void cancel();

  /// The status from the stored credential, the open attempt and the failure. Throws the store's
  /// error.
  Status status() const;

  /// The stored credential, renewed first when it expires within five minutes; none when nothing
  /// is stored. A renewal the token endpoint could not serve or refused records its failure.
  std::optional<Credential> fresh_credential();

  /// Closes every agent conversation on the subscription provider, drops the attempt, deletes the
  /// credential, clears the failure, removes the credential copies in the agent homes and answers
  /// the status. The first failing step ends it with its error.
  Status disconnect(codex::CodexManager& agents);

  /// fresh_credential() in the stored JSON form, for an agent home's auth.json.
  std::optional<std::string> fresh_credential_json() override;

  /// Removes the conversation's copy of the credential (auth.json in its agent home); a missing
  /// file is success.
  void sync_from_session(const std::string& session_id) override;

  /// The failure text while one is recorded.
  std::optional<std::string> failure() const;
  const OauthSettings& settings() const { return settings_; }

 private:
  struct Pending {
    std::string verifier;
    std::string state;
    std::uint64_t attempt = 0;
    std::stop_source listener_stop;
  };

  Manager(std::shared_ptr<CredentialStore> store, OauthSettings settings, std::shared_ptr<const Clock> clock);

  void set_failure(std::optional<std::string> text);
  std::int64_t now_ms() const;
  /// Clears the attempt when it is `attempt` (any, for 0) and stops its listener.
  void end_attempt(std::uint64_t attempt);
  /// The listener task of one attempt: answers requests on the callback port until the callback
  /// comes, its wait ends or it is stopped.
  void accept_callback(int listener_fd, std::uint64_t attempt, std::stop_token stop);
  Credential exchange_code(const std::string& code, const std::string& verifier) const;
  std::optional<Credential> renew(const Credential& stored);

  std::shared_ptr<CredentialStore> store_;
  OauthSettings settings_;
  std::shared_ptr<const Clock> clock_;
  http::Client http_;

  mutable std::mutex pending_mutex_;
  std::optional<Pending> pending_;
  std::uint64_t attempts_ = 0;
  mutable std::mutex failure_mutex_;
  std::optional<std::string> failure_;
  std::atomic<bool> in_progress_{false};
  std::mutex renewal_mutex_;
  std::mutex listener_mutex_;
  Task<void> listener_;
};

}  // namespace orvex::credentials::oauth
