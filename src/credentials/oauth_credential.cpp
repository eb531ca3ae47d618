/*
 * Decides where the subscription credential is kept and converts it to and from its stored text.
 * production_store() picks the store from the environment; the keychain variant then opens the
 * platform's secret store on the first operation and uses the same service and account for
 * loading, saving and removing.
 */
#include "credentials/oauth_credential.h"

#include <cstdlib>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/json.h"
#include "core/json_reader.h"
#include "instance/environment.h"

namespace orvex::credentials::oauth {

namespace {

// Built on the first call and shared afterwards; initialization of a function's static is
// thread-safe.
const json::RecordSpec<TokenResponse>& token_response_spec() {
  using R = TokenResponse;
  static const json::RecordSpec<R> spec = json::RecordSpec<R>("TokenResponse")
                                              .field("access_token", &R::access_token)
                                              .field("refresh_token", &R::refresh_token)
                                              .field("id_token", &R::id_token)
                                              .field("expires_in", &R::expires_in);
  return spec;
}

// Compares explicit ASCII ranges, so the locale plays no part. "orvex.test_2" passes, while "my
// service" fails on its space.
bool is_service_name(std::string_view value) {
  if (value.empty() || value.size() > 128) return false;
  for (char c : value) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '.' ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

TokenResponse token_response_from_json(std::string_view text) { return token_response_spec().read_text(text); }

// --- stores -------------------------------------------------------------------------------------

SystemKeychain::SystemKeychain(std::string service, std::shared_ptr<config::SecretStore> secrets)
    : service_(std::move(service)), secrets_(std::move(secrets)) {}

config::SecretStore& SystemKeychain::secrets() {
  // Concurrent first calls wait for one opening. If opening throws, the flag stays unset and the
  // next call tries again. A store given to the constructor is kept.
  std::call_once(opened_, [this] {
    if (!secrets_) secrets_ = config::system_secret_store();
  });
  return *secrets_;
}

std::optional<Credential> SystemKeychain::load() {
  std::optional<std::string> text = secrets().load(service_, kKeychainAccount);
  if (!text) return std::nullopt;
  try {
    // Only the parsing is inside the try, so an error of the secret store itself passes on without
    // the "invalid entry" context.
    return credential_from_json(*text);
  } catch (...) {
    throw to_error(std::current_exception()).context("invalid Codex OAuth keychain entry");
  }
}

void SystemKeychain::save(const Credential& credential) {
  secrets().save(service_, kKeychainAccount, credential_json(credential));
}

void SystemKeychain::remove() { secrets().remove(service_, kKeychainAccount); }

// Throwing, rather than dropping the credential silently, keeps a sign-in from looking stored when
// the next load() would return none.
void LocalInstanceCredentialStore::save(const Credential&) {
  throw Error("ChatGPT sign-in is unavailable in an isolated local Forgeway instance");
}

std::string keychain_service() {
  std::optional<std::string> value = instance::env_text("ORVEX_DESKTOP_OAUTH_KEYCHAIN_SERVICE");
  if (value && is_service_name(*value)) return *value;
  return std::string(kDefaultKeychainService);
}

std::shared_ptr<CredentialStore> production_store() {
  // Only the variable's presence counts, so an empty value selects the local store too. The
  // keychain service name is then not even looked up.
  if (std::getenv("ORVEX_DESKTOP_INSTANCE") != nullptr) return std::make_shared<LocalInstanceCredentialStore>();
  return std::make_shared<SystemKeychain>(keychain_service());
}

}  // namespace orvex::credentials::oauth
