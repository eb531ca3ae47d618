/*
 * Runs the subscription sign-in from authorization URL to stored credential, and renews that
 * credential later. begin opens the single attempt and tries to start accept_callback on a pool
 * thread; the listener and a pasted redirect both end in complete_manual, which checks the state,
 * exchanges the code and saves. Completion, fresh_credential and disconnect change the store only
 * under renewal_mutex_ and then the store's refresh lock, taken in that order. The attempt number
 * ties a listener to the attempt it was started for. status keeps nothing of its own and derives
 * its answer from the store, failure_ and in_progress_.
 */
#include "credentials/oauth_manager.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "codex/manager.h"
#include "codex/oauth_redaction.h"
#include "core/digest.h"
#include "core/error.h"
#include "core/text.h"
#include "core/time.h"
#include "core/url.h"
#include "codex/home.h"
#include "codex/home_files.h"
#include "credentials/oauth_flow.h"
#include "instance/environment.h"
#include "ipc/loopback_server.h"

namespace orvex::credentials::oauth {

namespace {

// Five minutes, used by both status and fresh_credential, so that a credential shown as expiring
// is one the next fresh_credential call renews.
constexpr std::int64_t kRefreshWindowMs = 300'000;
// One hour, assumed when a token response gives no expires_in.
constexpr std::int64_t kDefaultLifetimeMs = 3'600'000;
// Limits how long one silent connection can hold up the accept loop, which looks at neither its
// stop token nor its deadline while it serves a connection.
constexpr std::chrono::milliseconds kCallbackReadWait{5'000};

constexpr std::string_view kScope = "openid profile email offline_access";
constexpr std::string_view kRetryTail = ". Retry from Settings → Models; Forgeway will not fall back to another provider.";
constexpr std::string_view kRefreshRejected =
    "ChatGPT subscription authorization expired. Reauthenticate in Settings → Models; Forgeway will not fall back "
    "to another provider.";
constexpr std::string_view kTimedOut =
    "ChatGPT sign-in timed out. Choose Start over in Settings → Models to create a fresh authorization attempt.";

constexpr std::string_view kDefaultIssuer = "https://auth.openai.com";
constexpr std::string_view kDefaultClientId = "app_EMoamEEZ73f0CkXaXp7hrann";
constexpr std::string_view kDefaultClaimNamespace = "https://api.openai.com/auth";

// A variable set to an empty text counts as unset, so the callers' defaults apply to it too.
std::optional<std::string> setting(const char* name) {
  std::optional<std::string> value = instance::env_text(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

// An issuer that tokens may be sent to: https anywhere, plain http only on this machine.
bool is_acceptable_issuer(const std::string& text) {
  std::optional<Url> url = Url::try_parse(text);
  return url && (url->scheme() == "https" || (url->scheme() == "http" && url->is_loopback_host()));
}

// Clamps to the ends of the range, because signed overflow is undefined behaviour. Each test moves
// b to the other side, so the test cannot overflow either.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
  if (b < 0 && a < std::numeric_limits<std::int64_t>::min() - b) return std::numeric_limits<std::int64_t>::min();
  return a + b;
}

// Converts seconds to milliseconds and clamps before multiplying: 3600 gives 3,600,000, and a
// value above kMax gives the largest int64. Zero or a negative value passes through, and the
// credential then counts as expired at once.
std::int64_t lifetime_ms(const std::optional<std::int64_t>& expires_in) {
  if (!expires_in) return kDefaultLifetimeMs;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 1000;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min() / 1000;
  if (*expires_in > kMax) return std::numeric_limits<std::int64_t>::max();
  if (*expires_in < kMin) return std::numeric_limits<std::int64_t>::min();
  return *expires_in * 1000;
}

// "abcd…wxyz" for an account id of nine bytes or more, counted in characters.
std::string shortened_account(const std::string& id) {
  std::vector<std::size_t> starts;
  // Collects the byte offset at which each character starts, so the cuts below do not split a
  // UTF-8 sequence; an invalid byte counts as one character. For "acct-12345" the offsets run from
  // 0 to 9, the head ends before starts[4] = 4 and the tail begins at starts[6] = 6, which gives
  // "acct…2345".
  for (std::size_t at = 0; at < id.size();) {
    starts.push_back(at);
    Utf8Unit unit = decode_utf8(id, at);
    at += unit.valid ? unit.length : 1;
  }
  if (starts.size() < 4) return id;
  std::string head = id.substr(0, starts.size() > 4 ? starts[4] : id.size());
  std::string tail = id.substr(starts[starts.size() - 4]);
  return head + "…" + tail;
}

std::optional<std::string> instant_text(std::int64_t ms) {
  return time::format_rfc3339_millis(ms, time::Rfc3339Options{time::Fraction::Whole, true});
}

// Redacts the text of the whole error chain, so a token or code quoted by an underlying error is
// covered as well as the outermost message.
std::string failure_text(const Error& error) { return codex::redact_text(error.chain()); }

/// A plain-text answer to the browser, after which the connection closes.
ipc::HttpReply browser_reply(int status, std::string body) {
  ipc::HttpReply reply;
  reply.status = status;
  reply.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  reply.body = std::move(body);
  reply.close = true;
  return reply;
}

}  // namespace

OauthSettings production_settings() {
  OauthSettings settings;
  std::string issuer(kDefaultIssuer);
  // An issuer that is not acceptable is passed over without an error, and the default stays in
  // force.
  if (std::optional<std::string> given = setting("ORVEX_CODEX_OAUTH_ISSUER"); given && is_acceptable_issuer(*given)) {
    issuer = *given;
  }
  // Cuts trailing slashes so that the paths appended below do not begin with a double slash. Only
  // the size of the result is used, so nothing refers to the string while it is resized.
  issuer.resize(without_trailing_slashes(issuer).size());
  settings.authorize_url = issuer + "/oauth/authorize";
  settings.token_url = issuer + "/oauth/token";
  settings.client_id = setting("ORVEX_CODEX_OAUTH_CLIENT_ID").value_or(std::string(kDefaultClientId));
  settings.claim_namespace =
      setting("ORVEX_CODEX_OAUTH_CLAIM_NAMESPACE").value_or(std::string(kDefaultClaimNamespace));
  return settings;
}

std::string_view auth_state_text(AuthState state) {
  // The switch has no default, so a compiler can warn when a new enumerator is left out. The
  // return after it serves values outside the enumeration.
  switch (state) {
    case AuthState::disconnected: return "disconnected";
    case AuthState::authenticating: return "authenticating";
    case AuthState::ready: return "ready";
    case AuthState::expiring: return "expiring";
    case AuthState::expired: return "expired";
    case AuthState::refresh_failed: return "refresh_failed";
  }
  return "disconnected";
}

std::string_view auth_action_text(AuthAction action) {
  switch (action) {
    case AuthAction::connect: return "connect";
    case AuthAction::wait: return "wait";
    case AuthAction::none: return "none";
    case AuthAction::reauthenticate: return "reauthenticate";
    case AuthAction::retry: return "retry";
  }
  return "connect";
}

void to_json(nlohmann::ordered_json& out, const BeginResult& result) {
  out = nlohmann::ordered_json::object();
  out["authorizeUrl"] = result.authorize_url;
  out["mode"] = result.mode;
}

void to_json(nlohmann::ordered_json& out, const Status& status) {
  auto optional_text = [](const std::optional<std::string>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
  };
  out = nlohmann::ordered_json::object();
  out["state"] = auth_state_text(status.state);
  out["action"] = auth_action_text(status.action);
  out["canUseModels"] = status.can_use_models;
  out["guidance"] = status.guidance;
  out["configured"] = status.configured;
  out["accountHint"] = optional_text(status.account_hint);
  out["lastRefresh"] = optional_text(status.last_refresh);
  out["expiresAt"] = optional_text(status.expires_at);
}

// --- the manager --------------------------------------------------------------------------------

Manager::Manager(std::shared_ptr<CredentialStore> store, OauthSettings settings, std::shared_ptr<const Clock> clock)
    : store_(std::move(store)), settings_(std::move(settings)), clock_(std::move(clock)) {
  // The system clock lives as long as the process; it is shared without an owner.
  if (!clock_) clock_ = std::shared_ptr<const Clock>(&SystemClock::instance(), [](const Clock*) {});
}

Manager::~Manager() = default;

std::shared_ptr<Manager> Manager::create(std::shared_ptr<CredentialStore> store, OauthSettings settings,
                                         std::shared_ptr<const Clock> clock) {
  // The constructor is private, which rules out make_shared. The manager must be owned by a
  // shared_ptr, because begin calls shared_from_this.
  return std::shared_ptr<Manager>(new Manager(std::move(store), std::move(settings), std::move(clock)));
}

std::shared_ptr<Manager> Manager::production() { return create(production_store(), production_settings()); }

std::int64_t Manager::now_ms() const { return time::Instant::from(clock_->now()).to_millis(); }

void Manager::set_failure(std::optional<std::string> text) {
  std::lock_guard lock(failure_mutex_);
  failure_ = std::move(text);
}

std::optional<std::string> Manager::failure() const {
  std::lock_guard lock(failure_mutex_);
  return failure_;
}

void Manager::end_attempt(std::uint64_t attempt) {
  std::stop_source listener;
  {
    std::lock_guard lock(pending_mutex_);
    // Attempt numbers start at 1, so 0 is free to mean whichever attempt is open. A listener
    // passes its own number, and finds nothing to end once its attempt is gone or replaced.
    if (!pending_ || (attempt != 0 && pending_->attempt != attempt)) return;
    // The copy shares its stop state with the original, so it can still signal the listener after
    // pending_ is reset.
    listener = pending_->listener_stop;
    pending_.reset();
    in_progress_.store(false, std::memory_order_release);
  }
  // Signalled after pending_mutex_ is released, because request_stop runs any registered stop
  // callbacks on the calling thread.
  listener.request_stop();
}

BeginResult Manager::begin() {
  // 32 bytes encode to 43 characters, the shortest verifier PKCE permits; the 24 bytes of the
  // state give 32 characters.
  const std::string verifier = random_urlsafe(32);
  const std::string state = random_urlsafe(24);
  std::string authorize;
  std::uint64_t attempt = 0;
  std::stop_token stop;
  {
    std::lock_guard lock(pending_mutex_);
    if (pending_) throw Error("A ChatGPT subscription sign-in is already in progress");
    // Parsed before pending_ is set, so a bad authorization URL throws without leaving an attempt
    // open that would block the next begin.
    Url url = Url::parse(settings_.authorize_url);
    url.append_query("response_type", "code")
        .append_query("client_id", settings_.client_id)
        .append_query("redirect_uri", redirect_uri(settings_.callback_port))
        .append_query("scope", kScope)
        .append_query("code_challenge", pkce_challenge(verifier))
        .append_query("code_challenge_method", "S256")
        .append_query("state", state)
        .append_query("id_token_add_organizations", "true")
        .append_query("codex_cli_simplified_flow", "true")
        .append_query("originator", "codex_cli_rs");
    authorize = url.str();
    attempt = ++attempts_;
    pending_ = Pending{verifier, state, attempt, std::stop_source()};
    stop = pending_->listener_stop.get_token();
    // Mirrors whether pending_ is set and is written under pending_mutex_, so status can read it
    // without taking that mutex.
    in_progress_.store(true, std::memory_order_release);
    set_failure(std::nullopt);
  }

  std::string mode = "manual";
  // Taken only after pending_mutex_ is released: an earlier listener may need pending_mutex_ to
  // finish, and the wait below would otherwise hold it up. The listener task itself never takes
  // listener_mutex_.
  std::lock_guard lock(listener_mutex_);
  // The listener of an earlier attempt has been told to stop; let it give the port back.
  if (listener_.valid()) listener_.wait_for(std::chrono::seconds(1));
  try {
    auto listener = std::make_shared<ipc::LoopbackListener>(ipc::LoopbackListener::bind(settings_.callback_port));
    // The task holds a shared_ptr to the manager, so the manager outlives the listener. The socket
    // is moved into a local of the task, declared after the manager, so the port is given back
    // when the task returns and before that reference is dropped.
    listener_ = process_pool().spawn_blocking([self = shared_from_this(), listener, attempt, stop]() mutable {
      std::shared_ptr<Manager> manager = std::move(self);
      ipc::LoopbackListener owned = std::move(*listener);
      manager->accept_callback(owned.fd(), attempt, stop);
    });
    mode = "auto";
  } catch (...) {
    // The port is taken (or no thread is free): the user pastes the redirect instead.
  }
  return BeginResult{std::move(authorize), std::move(mode)};
}

void Manager::accept_callback(int listener_fd, std::uint64_t attempt, std::stop_token stop) {
  // Measured on the steady clock, so a change of the system time neither shortens nor extends the
  // wait.
  const auto deadline = clock_->steady_now() + settings_.callback_wait;
  // Records a failure only while this listener's attempt is still the open one. After a cancel, or
  // once a newer attempt has begun, the late error of an old listener is dropped instead of
  // appearing in status.
  auto end_with_failure = [&](const std::string& text) {
    bool current = false;
    {
      std::lock_guard lock(pending_mutex_);
      current = pending_ && pending_->attempt == attempt;
    }
    if (!current) return;
    set_failure(text);
    end_attempt(attempt);
  };
  while (true) {
    if (stop.stop_requested()) return;
    if (clock_->steady_now() >= deadline) {
      end_with_failure(std::string(kTimedOut));
      return;
    }
    pollfd ready{listener_fd, POLLIN, 0};
    // Waits at most 100 ms at a time, so that a stop request or the deadline is noticed soon even
    // when no browser connects. Timeouts and interrupted polls both go back to those checks.
    int polled = ::poll(&ready, 1, 100);
    if (polled <= 0) continue;
    // SOCK_CLOEXEC keeps the connection from being inherited by a program that the process starts
    // meanwhile.
    int connection = ::accept4(listener_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      // These errors concern a single call or a single connection, and the listening socket
      // remains usable.
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      end_with_failure(std::string(kTimedOut));
      return;
    }
    // The connection is read as the loopback server reads one: a request head within a short
    // wait. A connection that says nothing (a browser's speculative one) or cannot be read
    // leaves the attempt waiting; so does a request for any other path (an icon, say).
    bool ended = false;
    ipc::ServerOptions options;
    options.head_timeout = kCallbackReadWait;
    options.io_timeout = kCallbackReadWait;
    ipc::serve_socket(
        connection,
        [&](ipc::HttpRequest& request) {
          const std::string target = utf8_lossy(request.target);
          // Compares the path without query or fragment: "/favicon.ico" gets a 404 and the loop
          // goes on, while "/auth/callback?code=abc" passes. A target that does not start with "/"
          // is left to parse_callback.
          if (target.starts_with("/") && target.substr(0, target.find_first_of("?#")) != "/auth/callback") {
            return browser_reply(404, "Not found.");
          }
          // Set before the outcome is known, so one callback request ends the listener whether it
          // succeeds or fails.
          ended = true;
          try {
            // The same path as a pasted redirect. On success it also ends the attempt; on failure
            // it leaves the attempt open, so the handler below closes it.
            complete_manual(target);
            return browser_reply(200, "ChatGPT subscription connected. You can close this window.");
          } catch (...) {
            std::string message = failure_text(to_error(std::current_exception()));
            end_with_failure("ChatGPT sign-in failed: " + message + ". Re-sync from Settings → Models.");
            return browser_reply(400, "ChatGPT subscription sign-in failed: " + message +
                                          ". Return to Forgeway and try again.");
          }
        },
        options);
    ::close(connection);
    if (ended) return;
  }
}

// Trades the code for tokens and builds a Credential without storing it, so a failure at any step
// leaves the store untouched. The redirect URI must equal the one begin sent, which is why both
// come from redirect_uri with the same port.
Credential Manager::exchange_code(const std::string& code, const std::string& verifier) const {
  http::Request request = http::Request::post(settings_.token_url)
                              .form({{"grant_type", "authorization_code"},
                                     {"client_id", settings_.client_id},
                                     {"code", code},
                                     {"redirect_uri", redirect_uri(settings_.callback_port)},
                                     {"code_verifier", verifier}});
  http::Response response;
  try {
    response = http_.send(request);
  } catch (...) {
    throw to_error(std::current_exception()).context("Codex OAuth token exchange failed");
  }
  // The message carries the status only and not the response body.
  if (!response.ok()) throw Error("Codex OAuth token exchange was rejected (" + response.status_text() + ")");
  TokenResponse tokens;
  try {
    tokens = token_response_from_json(response.body);
  } catch (...) {
    throw to_error(std::current_exception()).context("Codex OAuth token response was invalid");
  }
  if (!tokens.id_token) throw Error("Codex OAuth response omitted the identity token");
  nlohmann::json claims = jwt_claims(*tokens.id_token);
  std::optional<std::string> account = account_id(claims, settings_.claim_namespace);
  if (!account) throw Error("Codex OAuth identity did not include a ChatGPT account id");
  // Read after the response has arrived, so the lifetime counts from receipt. With now = 1,000,000
  // and expires_in = 3600, expires_ms becomes 4,600,000.
  const std::int64_t now = now_ms();
  if (!tokens.refresh_token) throw Error("Codex OAuth response omitted the refresh token");

  Credential credential;
  credential.access_token = std::move(tokens.access_token);
  credential.refresh_token = std::move(*tokens.refresh_token);
  credential.id_token = std::move(*tokens.id_token);
  credential.expires_ms = saturating_add(now, lifetime_ms(tokens.expires_in));
  credential.account_id = std::move(*account);
  // claims is known to be an object here, since account_id finds nothing in any other kind of
  // value. The email is optional; without it status falls back to the account id.
  if (auto email = claims.find("email"); email != claims.end() && email->is_string()) {
    credential.account_hint = email->get<std::string>();
  }
  credential.last_refresh_ms = now;
  return credential;
}

Status Manager::complete_manual(std::string_view text) {
  CallbackParams params = parse_callback(text, settings_.callback_port);
  // Copies what the exchange needs, so that pending_mutex_ is not held during the network request
  // and cancel or status need not wait for it.
  Pending attempt;
  {
    std::lock_guard lock(pending_mutex_);
    if (!pending_) throw Error("No ChatGPT subscription sign-in is in progress");
    attempt.verifier = pending_->verifier;
    attempt.state = pending_->state;
    attempt.attempt = pending_->attempt;
  }
  if (!params.state) throw Error("OAuth callback is missing state; no credentials were stored");
  // The state ties the redirect to this attempt. It is checked before the code is sent anywhere,
  // and the comparison takes no less time when the first characters differ.
  if (!constant_time_equal(*params.state, attempt.state)) {
    throw Error("OAuth state did not match; no credentials were stored");
  }
  Credential credential = exchange_code(params.code, attempt.verifier);

  // Taken after the exchange, so renewals do not wait for that request. Holding both locks while
  // saving keeps the new credential from being overwritten by a renewal that started from the old
  // one.
  std::lock_guard renewal(renewal_mutex_);
  std::unique_ptr<RefreshLock> lock = store_->lock_refresh();
  store_->save(credential);
  set_failure(std::nullopt);
  // Runs only after save has succeeded; if save throws, the attempt stays open. Ending it also
  // stops the listener when the redirect was pasted.
  end_attempt(attempt.attempt);
  return status();
}

void Manager::cancel() { end_attempt(0); }

Status Manager::status() const {
  std::optional<Credential> credential = store_->load();
  std::optional<std::string> failure_now = failure();
  const std::int64_t now = now_ms();
  const bool in_progress = in_progress_.load(std::memory_order_acquire);

  Status out;
  // A recorded failure outranks everything else, so even an unexpired credential is reported as
  // refresh_failed and can_use_models is false until the failure is cleared.
  if (failure_now) {
    out.state = AuthState::refresh_failed;
    out.action = AuthAction::retry;
    out.guidance = *failure_now;
  } else if (!credential && in_progress) {
    out.state = AuthState::authenticating;
    out.action = AuthAction::wait;
    out.guidance = "Finish ChatGPT sign-in in the browser, or cancel this attempt.";
  } else if (!credential) {
    out.state = AuthState::disconnected;
    out.action = AuthAction::connect;
    out.guidance =
        "Connect a ChatGPT subscription in Settings → Models. Forgeway will not fall back to another provider.";
  } else if (credential->expires_ms <= now) {
    out.state = AuthState::expired;
    out.action = AuthAction::reauthenticate;
    out.guidance =
        "ChatGPT subscription authorization expired. Reauthenticate in Settings → Models; Forgeway will not send or "
        "fall back.";
  } else if (credential->expires_ms <= saturating_add(now, kRefreshWindowMs)) {
    // With now = 1,000,000, an expiry of 1,300,000 is still expiring and 1,300,001 is ready.
    out.state = AuthState::expiring;
    out.action = AuthAction::retry;
    out.guidance = "ChatGPT authorization is expiring; Forgeway will refresh it before sending.";
  } else {
    out.state = AuthState::ready;
    out.action = AuthAction::none;
    out.guidance = "ChatGPT subscription is ready.";
  }
  out.can_use_models = out.state == AuthState::ready || out.state == AuthState::expiring;
  out.configured = credential.has_value();
  if (credential) {
    if (credential->account_hint) {
      out.account_hint = credential->account_hint;
    } else if (credential->account_id.size() >= 9) {
      // The id is shortened only from nine bytes up, since the first four and last four characters
      // of a shorter one would reveal all of it. Shorter ids get the fixed text below.
      out.account_hint = shortened_account(credential->account_id);
    } else {
      out.account_hint = "Connected account";
    }
    out.last_refresh = instant_text(credential->last_refresh_ms);
    out.expires_at = instant_text(credential->expires_ms);
  }
  return out;
}

std::optional<Credential> Manager::fresh_credential() {
  // Both locks are taken before the load, and the order matters: a caller that waited for
  // another's renewal then reads the renewed credential and returns it, instead of spending the
  // old refresh token again.
  std::lock_guard renewal(renewal_mutex_);
  std::unique_ptr<RefreshLock> lock = store_->lock_refresh();
  std::optional<Credential> stored = store_->load();
  if (!stored) return std::nullopt;
  // The exact complement of the expiring test in status. A credential that has already expired
  // also goes on to renew.
  if (stored->expires_ms > saturating_add(now_ms(), kRefreshWindowMs)) return stored;
  return renew(*stored);
}

// Expects the caller to hold renewal_mutex_ and the store's refresh lock, as fresh_credential
// does; it takes neither itself. It returns a credential or throws, and never returns nullopt.
std::optional<Credential> Manager::renew(const Credential& stored) {
  http::Request request = http::Request::post(settings_.token_url)
                              .form({{"grant_type", "refresh_token"},
                                     {"client_id", settings_.client_id},
                                     {"refresh_token", stored.refresh_token}});
  // Records the message for status and hands back an Error with the same text for the caller to
  // throw. The steps below that throw directly leave failure_ as it was.
  auto fail_with = [this](std::string message) -> Error {
    set_failure(message);
    return Error(std::move(message));
  };
  http::Response response;
  try {
    response = http_.send(request);
  } catch (...) {
    throw fail_with("ChatGPT subscription refresh failed: " + failure_text(to_error(std::current_exception())) +
                    std::string(kRetryTail));
  }
  if (!response.ok()) {
    // These two statuses are taken as a refusal of the refresh token, so the text asks for a new
    // sign-in; other statuses suggest a retry.
    if (response.status == 400 || response.status == 401) throw fail_with(std::string(kRefreshRejected));
    throw fail_with("ChatGPT subscription refresh failed (HTTP " + response.status_text() + ")" +
                    std::string(kRetryTail));
  }
  TokenResponse tokens;
  try {
    tokens = token_response_from_json(response.body);
  } catch (...) {
    throw to_error(std::current_exception()).context("Codex OAuth refresh response was invalid");
  }
  // Starts from the stored credential, so whatever the response leaves out, such as the account
  // hint or a refresh token that was not replaced, is kept.
  Credential next = stored;
  next.access_token = std::move(tokens.access_token);
  if (tokens.refresh_token) next.refresh_token = std::move(*tokens.refresh_token);
  if (tokens.id_token) {
    std::optional<std::string> account = account_id(jwt_claims(*tokens.id_token), settings_.claim_namespace);
    // Checked before anything is saved, so a token for another account cannot replace the stored
    // credential. An identity token without an account id is refused the same way.
    if (!account || *account != stored.account_id) {
      throw Error("Codex OAuth refresh returned a different ChatGPT account");
    }
    next.id_token = std::move(*tokens.id_token);
  }
  const std::int64_t now = now_ms();
  next.last_refresh_ms = now;
  next.expires_ms = saturating_add(now, lifetime_ms(tokens.expires_in));
  // Saved before it is returned, so the caller does not use a renewed credential that the store
  // has not taken. The failure is cleared only after that.
  store_->save(next);
  set_failure(std::nullopt);
  return next;
}

Status Manager::disconnect(codex::CodexManager& agents) {
  // Conversations on the subscription are closed first, while the credential still exists; those
  // of other providers are left running.
  for (const codex::CodexSessionRecord& record : agents.list()) {
    if (record.provider_name == kSubscriptionProvider) agents.close(record.session_id);
  }
  cancel();
  // Waits for a renewal under way to finish, so that whatever it saves is removed just below and
  // does not reappear after the disconnect.
  std::lock_guard renewal(renewal_mutex_);
  std::unique_ptr<RefreshLock> lock = store_->lock_refresh();
  store_->remove();
  set_failure(std::nullopt);
  codex::home::scrub_oauth_auth_files(codex::home::codex_root());
  return status();
}

std::optional<std::string> Manager::fresh_credential_json() {
  std::optional<Credential> credential = fresh_credential();
  if (!credential) return std::nullopt;
  return credential_json(*credential);
}

void Manager::sync_from_session(const std::string& session_id) {
  std::error_code code;
  std::filesystem::path file = codex::home::oauth_auth_path(session_id);
  // remove returns false both for a missing file and for an error, so the error code has to tell
  // them apart. On Linux a refused removal gives the cause "Permission denied (os error 13)".
  if (!std::filesystem::remove(file, code) && code && code != std::errc::no_such_file_or_directory) {
    throw Error("remove " + file.string())
        .caused_by(Error(fmt::format("{} (os error {})", code.message(), code.value())));
  }
}

}  // namespace orvex::credentials::oauth
