/*
 * Turns the text of a sign-in into checked values: random bytes into a verifier or state, a
 * redirect into a code and state, a token into claims, claims into an account id. The functions
 * share no state. Bad input throws Error, except in account_id, which answers nullopt; it takes
 * the claims that jwt_claims returns.
 */
#include "credentials/oauth_flow.h"

#include <map>

#include "core/base64.h"
#include "core/digest.h"
#include "core/error.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/text.h"
#include "core/url.h"

namespace orvex::credentials::oauth {

std::string random_urlsafe(std::size_t count) { return base64_encode(random_bytes(count), Base64::UrlSafeNoPad); }

std::string pkce_challenge(std::string_view verifier) { return base64_encode(sha256(verifier), Base64::UrlSafeNoPad); }

std::string redirect_uri(std::uint16_t port) { return "http://localhost:" + std::to_string(port) + "/auth/callback"; }

CallbackParams parse_callback(std::string_view text, std::uint16_t port) {
  std::string_view given = trim(text);
  if (given.empty()) throw Error("Paste the full redirect URL from the browser");
  const std::string origin = "http://localhost:" + std::to_string(port);
  std::string url_text;
  // The short forms are first completed to a whole URL, so the checks after parsing cover every
  // form alike.
  if (given.starts_with("http://") || given.starts_with("https://")) {
    url_text = std::string(given);
  } else if (given.starts_with("/")) {
    url_text = origin + std::string(given);
  } else if (given.starts_with("code=")) {
    url_text = origin + "/auth/callback?" + std::string(given);
  } else if (std::size_t hash = given.find('#'); hash != std::string_view::npos) {
    // "abc#xyz" becomes the query code=abc&state=xyz. The '#' must go: in a URL it starts the
    // fragment, and the state would then be no query pair.
    url_text = origin + "/auth/callback?code=" + std::string(given.substr(0, hash)) + "&state=" +
               std::string(given.substr(hash + 1));
  } else {
    throw Error("Paste a redirect URL containing code and state");
  }
  Url url = Url::parse(url_text);
  // A whole URL was taken as given, so its host, port and path are still unchecked here.
  bool loopback = url.host() == "localhost" || url.host() == "127.0.0.1";
  if (!loopback || url.port() != port || url.path() != "/auth/callback") {
    throw Error("OAuth callback must use " + redirect_uri(port));
  }
  std::map<std::string, std::string> pairs;
  for (auto& [key, value] : url.query_pairs()) pairs[key] = value;  // a repeated key keeps its last value
  auto code = pairs.find("code");
  if (code == pairs.end() || code->second.empty()) throw Error("OAuth callback is missing code");
  CallbackParams out{code->second, std::nullopt};
  // A missing state is no error here; complete_manual refuses it.
  if (auto state = pairs.find("state"); state != pairs.end()) out.state = state->second;
  return out;
}

nlohmann::json jwt_claims(std::string_view token) {
  std::size_t first = token.find('.');
  if (first == std::string_view::npos) throw Error("identity token was not a JWT");
  std::string_view payload = token.substr(first + 1);
  // Keeps the middle segment: "aaa.bbb.ccc" was cut to "bbb.ccc" and now to "bbb". Without a
  // second dot, find gives npos and the whole rest stays.
  payload = payload.substr(0, payload.find('.'));
  std::string bytes;
  try {
    bytes = base64_decode(payload, Base64::UrlSafeNoPad);
  } catch (...) {
    throw to_error(std::current_exception()).context("identity token payload was invalid");
  }
  return json::parse_value(bytes);
}

std::optional<std::string> account_id(const nlohmann::json& claims, std::string_view claim_namespace) {
  if (!claims.is_object()) return std::nullopt;
  // A claim of another type counts as absent, so a numeric id falls through to the next place.
  auto text_at = [](const nlohmann::json& object, const std::string& key) -> std::optional<std::string> {
    auto found = object.find(key);
    if (found != object.end() && found->is_string()) return found->get<std::string>();
    return std::nullopt;
  };
  const std::string ns(claim_namespace);
  if (auto id = text_at(claims, ns + "/chatgpt_account_id")) return id;
  if (auto id = text_at(claims, "chatgpt_account_id")) return id;
  if (auto id = text_at(claims, "account_id")) return id;
  if (auto nested = claims.find(ns); nested != claims.end() && nested->is_object()) {
    return text_at(*nested, "chatgpt_account_id");
  }
  return std::nullopt;
}

}  // namespace orvex::credentials::oauth
