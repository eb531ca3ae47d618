/*
 * Builds endpoint URLs, sends keyed requests and turns what comes back into either a reply or an
 * AccountError. account_send reports transport failures but passes a reply with an error status
 * through as a reply; body_of is the later step that turns such a status into an error.
 */
#include "cloud/account_request.h"

#include <optional>

#include "core/error.h"
#include "core/url.h"

namespace orvex::cloud {

// With a base ending in "//" and the path "/api/v1/x", both slashes go and the path's own one
// joins the two.
std::string account_endpoint(std::string_view base_url, std::string_view path) {
  base_url = without_trailing_slashes(base_url);
  return std::string(base_url) + std::string(path);
}

std::optional<std::string> key_refusal(std::string_view url_text) {
  std::optional<http::KeyRefusal> refusal = http::key_refusal(url_text);
  if (!refusal) return std::nullopt;
  if (*refusal == http::KeyRefusal::invalid_url) return "invalid account service URL";
  // The URL is parsed here after invalid_url has been ruled out.
  return "refusing to send the API key over plain http to " + Url::parse(url_text).origin();
}

std::variant<AccountReply, AccountError> account_send(const http::Client& client, http::Request request,
                                                      std::string_view api_key, ReplyBodies bodies) {
  // Copied before the request is moved away below, since the refusal wording needs the URL
  // afterwards.
  std::string url = request.url();
  std::variant<http::Response, http::KeyedFailure> answer =
      http::send_with_key(client, std::move(request), api_key, bodies);
  if (auto* reply = std::get_if<http::Response>(&answer)) return std::move(*reply);
  const http::KeyedFailure& failure = std::get<http::KeyedFailure>(answer);
  switch (failure.kind) {
    case http::KeyedFailure::Kind::refused_url:
      // The failure kind does not say which refusal applied, so the check runs again on the copy
      // to choose the text.
      return AccountError::request(key_refusal(url).value_or("invalid account service URL"));
    case http::KeyedFailure::Kind::unreadable:
      return AccountError::malformed(failure.detail);
    case http::KeyedFailure::Kind::failed:
      break;
  }
  return AccountError::request(failure.detail);
}

std::variant<std::string, AccountError> body_of(std::variant<AccountReply, AccountError> answer) {
  if (auto* error = std::get_if<AccountError>(&answer)) return std::move(*error);
  AccountReply& reply = std::get<AccountReply>(answer);
  if (!reply.ok()) return AccountError::from_status(reply.status);
  return std::move(reply.body);
}

}  // namespace orvex::cloud
