// The pieces of the subscription sign-in that hold no state: the PKCE verifier, state and
// challenge, reading what the browser was redirected to (or what the user pasted), and reading
// the identity token's claims. The sign-in manager (oauth_manager.h) puts them together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvex::credentials::oauth {

/// `count` secure random bytes as URL-safe Base64 without padding (43 characters for 32 bytes).
std::string random_urlsafe(std::size_t count);

/// The S256 challenge of a verifier: URL-safe Base64, unpadded, of its SHA-256.
std::string pkce_challenge(std::string_view verifier);

/// "http://localhost:{port}/auth/callback".
std::string redirect_uri(std::uint16_t port);

/// The code and state of a redirect.
struct CallbackParams {
  std::string code;
  std::optional<std::string> state;
};

/// Reads a redirect to http://localhost:{port}/auth/callback: a whole URL, its path and query, a
/// "code=..." query, or "code#state". Fails with "Paste the full redirect URL from the browser"
/// (nothing given), "Paste a redirect URL containing code and state", "OAuth callback must use
/// http://localhost:1455/auth/callback" (another host, port or path; the port as configured) or
/// "OAuth callback is missing code"; the URL parser's error for a text that is no URL.
CallbackParams parse_callback(std::string_view text, std::uint16_t port = 1455);

/// The payload of a JWT as JSON; the signature is not checked. Fails with "identity token was not
/// a JWT", "identity token payload was invalid" (over the decoder's error) or the JSON reader's
/// error.
nlohmann::json jwt_claims(std::string_view token);

/// The ChatGPT account id of identity claims: "{namespace}/chatgpt_account_id", then
/// "chatgpt_account_id", then "account_id" at the top, then "chatgpt_account_id" inside the
/// object under the namespace; the first that is a string (an empty one counts).
std::optional<std::string> account_id(const nlohmann::json& claims, std::string_view claim_namespace);

}  // namespace orvex::credentials::oauth
