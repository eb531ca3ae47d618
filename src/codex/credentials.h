// What the agent side needs of the credentials area, which sits above it: the credential proxy's
// leases and the subscription credential with its JSON form (the receipts it meters are reached
// through TurnReceipts, codex/telemetry.h). The credentials area implements these
// (credentials::CredentialBroker, credentials::oauth::Manager) and start-up shares each object under
// these names as well.
//
// Thread safety: every implementation may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvex::codex {

/// The environment variable from which the agent reads its lease token.
inline constexpr std::string_view kLeaseVariable = "ORVEX_DESKTOP_PROVIDER_LEASE";

/// What the agent is configured with for a brokered provider.
struct LeaseGrant {
  /// The proxy's "http://127.0.0.1:{port}", without trailing "/". The agent's provider base URL
  /// is this followed by the provider endpoint's path.
  std::string base_url;
  /// The bearer token the agent sends instead of the real key: "odl_" and 64 hex digits.
  std::string token;
};

class CredentialLeases {
 public:
  virtual ~CredentialLeases() = default;
  /// A new token for the conversation bound to the provider's origin (scheme, host, port) and its
  /// real key; a previous token of the conversation stops working at once. `provider` names the
  /// provider in the proxy's failures and log lines ("OpenRouter", "Orvex Cloud"). Never fails.
  virtual LeaseGrant lease(const std::string& session_id, std::string_view upstream_origin, std::string upstream_key,
                           std::string provider) = 0;
  /// Binds the conversation's current turn, to which metered responses are filed from now on.
  virtual void begin_turn(const std::string& session_id, const std::string& turn_id) = 0;
  /// Withdraws the conversation's lease, turn binding and undrained receipts.
  virtual void revoke(const std::string& session_id) = 0;
};

/// The stored subscription credential of the agent vendor's sign-in.
struct SubscriptionCredential {
  std::string access_token;
  std::string refresh_token;
  /// The identity token (a JWT); its claims give the account id and the e-mail hint.
  std::string id_token;
  /// When the access token expires, milliseconds since the Unix epoch.
  std::int64_t expires_ms = 0;
  std::string account_id;
  /// How the account is shown (the identity token's e-mail), when known.
  std::optional<std::string> account_hint;
  /// When the tokens were last obtained, milliseconds since the Unix epoch.
  std::int64_t last_refresh_ms = 0;

  bool operator==(const SubscriptionCredential&) const = default;
};

/// The credential as one compact JSON object, keys in the order of the fields; an absent hint is
/// null. The sign-in stores this form, and a subscription start request carries it as its key.
std::string credential_json(const SubscriptionCredential& credential);
/// Reads that form: keys in any order, unknown keys ignored, a missing or null hint absent.
/// Throws the JSON reader's Error ("missing field `expires_ms`", "duplicate field ...").
SubscriptionCredential credential_from_json(std::string_view text);

class SubscriptionCredentials {
 public:
  virtual ~SubscriptionCredentials() = default;
  /// The stored subscription credential as the JSON text an agent home's auth.json is written
  /// from, renewed first when it expires within five minutes; none when nothing is stored.
  /// Throws Error when it cannot be read or renewed (a renewal failure is also what the sign-in
  /// status shows).
  virtual std::optional<std::string> fresh_credential_json() = 0;
  /// Removes the conversation's copy (auth.json in its agent home); a missing file is success.
  virtual void sync_from_session(const std::string& session_id) = 0;
};

}  // namespace orvex::codex
