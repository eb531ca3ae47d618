/*
 * Puts the key on a request only once its URL has passed key_refusal, then sorts the outcome into
 * an answer or a KeyedFailure. The client's two callbacks fill a shared reply as data arrives, so
 * when the exchange throws, the answered flag and the status seen so far decide which result the
 * caller gets.
 */
#include "core/keyed_request.h"

#include "core/url.h"

namespace orvex::http {

std::optional<KeyRefusal> key_refusal(std::string_view url_text) {
  std::optional<Url> url = Url::try_parse(url_text);
  if (!url || !url->is_http()) return KeyRefusal::invalid_url;
  if (url->scheme() != "https" && !url->is_loopback_host()) return KeyRefusal::plain_http;
  return std::nullopt;
}

std::variant<Response, KeyedFailure> send_with_key(const Client& client, Request request, std::string_view key,
                                                   ReplyBodies bodies) {
  if (std::optional<KeyRefusal> refusal = key_refusal(request.url())) {
    // The refusal carries only a reason, so the URL is parsed again for its origin; one that does
    // not parse leaves the detail empty.
    std::optional<Url> url = Url::try_parse(request.url());
    return KeyedFailure{KeyedFailure::Kind::refused_url, url ? url->origin() : std::string(), refusal};
  }
  request.bearer(key).no_redirects();

  Response reply;
  bool answered = false;
  try {
    Response head = client.stream(
        request,
        [&](std::string_view chunk) {
          reply.body.append(chunk);
          return true;
        },
        [&](const Response& arrived) {
          answered = true;
          reply.status = arrived.status;
          // The body of an error answer is read only when the caller wants it.
          return arrived.ok() || bodies == ReplyBodies::all;
        });
    // The collected chunks move into head first, because the next assignment overwrites reply.
    head.body = std::move(reply.body);
    reply = std::move(head);
  } catch (...) {
    Error failure = to_error(std::current_exception());
    // A 2xx body that broke off must not pass for a whole answer.
    if (answered && reply.ok()) {
      return KeyedFailure{KeyedFailure::Kind::unreadable, failure.message(), std::nullopt, reply.status, failure};
    }
    if (answered && bodies == ReplyBodies::all) {
      reply.body.clear();  // a status arrived; its unreadable body says nothing
      return reply;
    }
    return KeyedFailure{KeyedFailure::Kind::failed, failure.message(), std::nullopt, 0, failure};
  }
  if (!answered) return KeyedFailure{KeyedFailure::Kind::failed, "no answer status arrived"};
  if (!reply.ok() && bodies == ReplyBodies::success_only) reply.body.clear();
  return reply;
}

}  // namespace orvex::http
