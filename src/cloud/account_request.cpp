#include "cloud/account_request.h"

#include <optional>

#include "core/error.h"
#include "core/url.h"

namespace orvex::cloud {

std::string account_endpoint(std::string_view base_url, std::string_view path) {
  base_url = without_trailing_slashes(base_url);
  return std::string(base_url) + std::string(path);
}

std::optional<std::string> key_refusal(std::string_view url_text) {
  std::optional<Url> url = Url::try_parse(url_text);
  if (!url || !url->is_http()) return "invalid account service URL";
  if (url->scheme() != "https" && !url->is_loopback_host()) {
    return "refusing to send the API key over plain http to " + url->origin();
  }
  return std::nullopt;
}

std::variant<AccountReply, AccountError> send_with_key(const http::Client& client, http::Request request,
                                                       std::string_view api_key, ReplyBodies bodies) {
  if (std::optional<std::string> refusal = key_refusal(request.url())) return AccountError::request(*refusal);
  request.bearer(api_key).no_redirects();

  AccountReply reply;
  bool answered = false;
  try {
    client.stream(
        request,
        [&](std::string_view chunk) {
          reply.body.append(chunk);
          return true;
        },
        [&](const http::Response& head) {
          answered = true;
          reply.status = head.status;
          // The body of an error answer is read only when the caller wants it.
          return head.ok() || bodies == ReplyBodies::all;
        });
  } catch (...) {
    Error failure = to_error(std::current_exception());
    if (answered && reply.ok()) return AccountError::malformed(failure.message());
    if (answered && bodies == ReplyBodies::all) {
      reply.body.clear();  // a status arrived; its unreadable body says nothing
      return reply;
    }
    return AccountError::request(failure.message());
  }
  if (!answered) return AccountError::request("no answer status arrived");
  if (!reply.ok() && bodies == ReplyBodies::success_only) reply.body.clear();
  return reply;
}

std::variant<std::string, AccountError> body_of(std::variant<AccountReply, AccountError> answer) {
  if (auto* error = std::get_if<AccountError>(&answer)) return std::move(*error);
  AccountReply& reply = std::get<AccountReply>(answer);
  if (!reply.ok()) return AccountError::from_status(reply.status);
  return std::move(reply.body);
}

}  // namespace orvex::cloud
