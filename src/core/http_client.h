// The HTTP client every area uses to reach hosted services and local peers, over libcurl with
// TLS from OpenSSL. A Client holds settings only (time limit, redirect policy, body size cap);
// each request runs on a curl handle of its own, so one Client may be used from any number of
// threads at once. Every request has a total time limit, from connecting until the body has
// been read; redirects are followed only when asked, by the client itself: each Location is
// resolved by the URL layer, so libcurl only ever receives URLs that layer wrote. A 303 (and a
// 301 or 302 answering a POST) continues as a GET without the body, and Authorization and Cookie
// headers are not sent on to another origin.
//
// Transport failures (refused connection, name lookup, time-out, TLS, an oversized body) throw
// orvex::Error carrying an http::TransportError marker. An error status is not a failure: the
// caller reads Response::status and words its own message with status_text() ("404 Not
// Found"). Bearer tokens and headers marked sensitive never appear in an error text, and the
// URL in messages is shown without user information, query or fragment.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/sse.h"
#include "core/url.h"

namespace orvex::http {

/// The standard reason phrase of a status code ("Not Found"), or "<unknown status code>".
std::string_view reason_phrase(int status);
/// The code and its reason phrase: "404 Not Found", "599 <unknown status code>".
std::string status_text(int status);

/// Marker carried by every transport failure; find it with error.find<TransportError>().
struct TransportError {
  enum class Kind {
    invalid_url,  // the URL does not parse or its scheme is not http/https
    connect,      // the connection was refused or could not be made
    resolve,      // the host name could not be resolved
    timeout,      // the total time limit passed
    tls,          // TLS handshake or certificate failure
    too_large,    // the body exceeded the size cap
    cancelled,    // the request's stop token was triggered
    other,        // any other failure while sending or receiving
  };
  Kind kind;
  /// True when the failure happened after the response head arrived (while reading the body).
  bool during_body = false;
};

struct Header {
  std::string name;
  std::string value;
  bool sensitive = false;  // kept out of every message
};

/// One request: method, URL, headers, body and per-request overrides of the Client settings.
class Request {
 public:
  Request(std::string method, std::string url);
  static Request get(std::string url) { return Request("GET", std::move(url)); }
  static Request post(std::string url) { return Request("POST", std::move(url)); }
  static Request put(std::string url) { return Request("PUT", std::move(url)); }
  static Request patch(std::string url) { return Request("PATCH", std::move(url)); }
  static Request del(std::string url) { return Request("DELETE", std::move(url)); }
  static Request head(std::string url) { return Request("HEAD", std::move(url)); }

  /// Adds a header (sent as given; a later header of the same name is sent as well).
  Request& header(std::string name, std::string value);
  /// Adds a header whose value is a secret (an API key header, say).
  Request& sensitive_header(std::string name, std::string value);
  /// "Authorization: Bearer <token>", marked sensitive.
  Request& bearer(std::string_view token);
  /// Appends "name=value" (form-encoded) to the URL's query.
  Request& query(std::string_view name, std::string_view value);

  /// The body as compact JSON (the kit's writer, as every JSON text of the system) with
  /// "Content-Type: application/json".
  Request& json(const nlohmann::json& body);
  /// The pairs form-encoded with "Content-Type: application/x-www-form-urlencoded".
  Request& form(const QueryPairs& pairs);
  /// Raw bytes with the given content type (none is sent when it is empty).
  Request& body(std::string bytes, std::string content_type);

  Request& timeout(std::chrono::milliseconds limit);
  /// No total time limit for this request, for a stream that stays open as long as the peer
  /// sends; give it connect_timeout and idle_timeout instead.
  Request& no_total_timeout();
  /// Limits connecting (name lookup, TCP and TLS set-up) to `limit`.
  Request& connect_timeout(std::chrono::milliseconds limit);
  /// Fails the transfer (a timeout, "no data received for {n} s") once nothing has arrived for
  /// `limit`, measured from the start and from each arrival; checked about once a second.
  Request& idle_timeout(std::chrono::seconds limit);
  /// Follow up to `max` redirects for this request (the Client's policy otherwise).
  Request& follow_redirects(int max = 10);
  Request& no_redirects();
  Request& max_body_bytes(std::uint64_t limit);
  /// A token that cancels the request from another thread (it then throws a cancelled error).
  Request& stop_token(std::stop_token token);

  const std::string& method() const { return method_; }
  const std::string& url() const { return url_; }
  const std::vector<Header>& headers() const { return headers_; }
  const std::optional<std::string>& body_bytes() const { return body_; }

 private:
  friend class Client;
  std::string method_;
  std::string url_;
  std::vector<Header> headers_;
  std::optional<std::string> body_;
  std::optional<std::chrono::milliseconds> timeout_;
  bool no_total_timeout_ = false;
  std::optional<std::chrono::milliseconds> connect_timeout_;
  std::optional<std::chrono::seconds> idle_timeout_;
  std::optional<int> max_redirects_;  // 0: do not follow
  std::optional<std::uint64_t> max_body_bytes_;
  std::stop_token stop_;
};

struct Response {
  int status = 0;
  /// The response's headers in order (those of the last response when redirects were followed).
  std::vector<Header> headers;
  /// The body bytes (empty for stream(), whose body went to the sink).
  std::string body;
  /// The URL that answered, after any redirects.
  std::string url;

  bool ok() const { return status >= 200 && status <= 299; }
  /// "404 Not Found".
  std::string status_text() const { return http::status_text(status); }
  /// The first header of that name (compared without letter case).
  std::optional<std::string> header(std::string_view name) const;
  /// The body parsed as a JSON value by the kit's parser; throws orvex::Error "error decoding
  /// response body: {parser message}" otherwise ("... EOF while parsing a value at line 1
  /// column 1" for an empty body).
  nlohmann::json json() const;
  /// Throws orvex::Error "HTTP status 404 Not Found for url (...)" unless the status is 2xx.
  const Response& require_success() const;
};

struct ClientOptions {
  /// Total limit per request, connection to end of body. Must be positive.
  std::chrono::milliseconds timeout{std::chrono::seconds(120)};
  /// 0: redirects are returned as they are; otherwise the most to follow.
  int max_redirects = 0;
  /// The most body bytes a request may receive (buffered or streamed).
  std::uint64_t max_body_bytes = 128ull << 20;
  std::string user_agent = "orvex";
};

class Client {
 public:
  /// Receives body bytes as they arrive; returning false stops the transfer.
  using BodySink = std::function<bool(std::string_view chunk)>;
  /// Receives status and headers before any body byte; returning false stops the transfer.
  using HeadSink = std::function<bool(const Response& head)>;
  /// Receives each server-sent event; returning false stops the transfer.
  using EventSink = std::function<bool(const SseEvent& event)>;

  /// Throws orvex::Error when the options are unusable (a time limit that is not positive).
  explicit Client(ClientOptions options = {});

  /// Sends the request and reads the whole body into the response.
  Response send(const Request& request) const;

  /// Sends the request and hands the body to `on_body` chunk by chunk. Returns the head
  /// (status, headers, URL; body empty). A sink that returns false ends the transfer early and
  /// stream() returns normally. Exceptions thrown by a sink propagate unchanged.
  Response stream(const Request& request, const BodySink& on_body,
                  const HeadSink& on_head = {}) const;

  /// Sends the request (with "Accept: text/event-stream" unless one is given) and hands each
  /// server-sent event to `on_event`. When the status is not 2xx no events are read: the body
  /// is returned in the response for the caller's message. A last event that the stream never
  /// closed with a blank line is dropped, as browsers do.
  Response stream_sse(const Request& request, const EventSink& on_event) const;

  const ClientOptions& options() const { return options_; }

 private:
  Response perform(const Request& request, const BodySink* on_body, const HeadSink* on_head) const;
  ClientOptions options_;
};

}  // namespace orvex::http
