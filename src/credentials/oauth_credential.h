// The agent vendor's subscription credential and where it is kept. The sign-in (oauth_manager.h)
// stores one Credential; its JSON form is what the keychain item holds and what an agent home's
// auth.json is written from. A CredentialStore is the keychain seam: SystemKeychain keeps the
// credential as one secret of the platform's secret store (the Secret Service, or an owner-only
// file), LocalInstanceCredentialStore keeps nothing, for an isolated local instance.
//
// Thread safety: the stores may be used from any thread; each operation is one call into the
// secret store, which serializes itself.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "codex/credentials.h"
#include "config/secret_store.h"

namespace orvex::credentials::oauth {

/// The stored subscription credential, and its JSON form, are the agent side's: the agent home
/// reads the same form.
using Credential = codex::SubscriptionCredential;
using codex::credential_from_json;
using codex::credential_json;

/// A successful reply of the token endpoint; unknown keys are ignored.
struct TokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> id_token;
  /// Lifetime of the access token in seconds.
  std::optional<std::int64_t> expires_in;
};
/// Throws the JSON reader's Error ("missing field `access_token` ...").
TokenResponse token_response_from_json(std::string_view text);

/// Held while a refresh or a save must not interleave with another holder's. Released by
/// destruction.
class RefreshLock {
 public:
  virtual ~RefreshLock() = default;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  /// The stored credential, or none. Throws Error when it cannot be read.
  virtual std::optional<Credential> load() = 0;
  /// Creates or replaces the stored credential. Throws Error.
  virtual void save(const Credential& credential) = 0;
  /// Removes the stored credential; none stored is success. Throws Error.
  virtual void remove() = 0;
  /// A lock for the length of a refresh; none by default.
  virtual std::unique_ptr<RefreshLock> lock_refresh() { return nullptr; }
};

/// The account name of the keychain item.
inline constexpr std::string_view kKeychainAccount = "openai-codex-oauth";
/// The keychain service unless ORVEX_DESKTOP_OAUTH_KEYCHAIN_SERVICE names a valid one.
inline constexpr std::string_view kDefaultKeychainService = "orvex-desktop";

/// The credential as the secret (service, "openai-codex-oauth") of a secret store.
class SystemKeychain final : public CredentialStore {
 public:
  /// `secrets` is made on first use by `open` when not given (probing the Secret Service once).
  SystemKeychain(std::string service, std::shared_ptr<config::SecretStore> secrets = nullptr);

  /// Fails with "invalid Codex OAuth keychain entry" over the reader's error for a damaged entry.
  std::optional<Credential> load() override;
  void save(const Credential& credential) override;
  void remove() override;

  const std::string& service() const { return service_; }

 private:
  config::SecretStore& secrets();

  std::string service_;
  std::once_flag opened_;
  std::shared_ptr<config::SecretStore> secrets_;
};

/// The store of an isolated local instance: keeps nothing and refuses to save.
class LocalInstanceCredentialStore final : public CredentialStore {
 public:
  std::optional<Credential> load() override { return std::nullopt; }
  /// Fails with "ChatGPT sign-in is unavailable in an isolated local Forgeway instance".
  void save(const Credential& credential) override;
  void remove() override {}
};

/// The keychain service in force: ORVEX_DESKTOP_OAUTH_KEYCHAIN_SERVICE when it is 1 to 128 bytes
/// of ASCII letters, digits, '-', '.' and '_'; otherwise, silently, "orvex-desktop".
std::string keychain_service();

/// The store start-up uses: LocalInstanceCredentialStore when ORVEX_DESKTOP_INSTANCE is set (to
/// anything), else SystemKeychain on keychain_service().
std::shared_ptr<CredentialStore> production_store();

}  // namespace orvex::credentials::oauth
