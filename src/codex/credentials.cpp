#include "codex/credentials.h"

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/json_reader.h"

namespace orvex::codex {

namespace {

const json::RecordSpec<SubscriptionCredential>& credential_spec() {
  using R = SubscriptionCredential;
  static const json::RecordSpec<R> spec = json::RecordSpec<R>("Credential")
                                              .field("access_token", &R::access_token)
                                              .field("refresh_token", &R::refresh_token)
                                              .field("id_token", &R::id_token)
                                              .field("expires_ms", &R::expires_ms)
                                              .field("account_id", &R::account_id)
                                              .field("account_hint", &R::account_hint)
                                              .field("last_refresh_ms", &R::last_refresh_ms);
  return spec;
}

}  // namespace

std::string credential_json(const SubscriptionCredential& credential) {
  nlohmann::ordered_json out;
  out["access_token"] = credential.access_token;
  out["refresh_token"] = credential.refresh_token;
  out["id_token"] = credential.id_token;
  out["expires_ms"] = credential.expires_ms;
  out["account_id"] = credential.account_id;
  out["account_hint"] = nullptr;
  if (credential.account_hint) out["account_hint"] = *credential.account_hint;
  out["last_refresh_ms"] = credential.last_refresh_ms;
  return json::dump_compact(out);
}

SubscriptionCredential credential_from_json(std::string_view text) { return credential_spec().read_text(text); }

}  // namespace orvex::codex
