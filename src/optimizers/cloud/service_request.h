// What the clients of the hosted optimizer services share: one JSON request with a bearer
// credential, answered by a JSON value or an error worded by the service's own texts. The
// credential goes only over https or to a loopback host, and never to a redirect target (a
// redirect is an answer outside 2xx). Run ids enter URLs as one percent-encoded path segment.
// Stateless functions; safe from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/http_client.h"

namespace orvex::optimizers::cloud {

/// The total limit of every request, from sending until the whole answer is read.
inline constexpr std::chrono::seconds kRequestTimeout{30};
/// The limit of a run submission or cancel POST of the hosted and fine-tuning services.
inline constexpr std::chrono::seconds kLongPostTimeout{300};

/// The HTTP client every service client holds: 30 s per request, redirects not followed.
http::Client make_service_http_client();

/// What a copy of a service client changes about each of its requests: a stop that ends a
/// request at once (it then fails as cancelled), and a time limit in place of the request's own
/// (a cancel's shorter one, say).
struct CallSettings {
  std::stop_token stop;
  std::optional<std::chrono::milliseconds> limit;

  /// Gives `request` the stop and the limit (`own_limit` when none is set).
  void apply(http::Request& request, std::chrono::milliseconds own_limit) const;
};

/// How one service words its failures ("{failure} ({status}): {body}" for an answer outside 2xx).
struct ServiceTexts {
  std::string_view body_read;     ///< context of a body that cannot be read
  std::string_view get_failure;   ///< "cloud optimizer GET failed"
  std::string_view post_failure;  ///< "cloud optimizer POST failed"
  std::string_view decode;        ///< context of a 2xx body that is not JSON
  bool blank_get_is_object = false;  ///< a blank GET body reads as {} (POST bodies always do)
};

/// Why the credential must not go to `url`: "refusing to send the {what} over plain http to
/// {origin}" for http to a host that is not loopback. Nothing for https, loopback http, or a URL
/// that does not parse (the request itself then fails).
std::optional<std::string> credential_refusal(std::string_view url, std::string_view what);

/// `run_id` as one percent-encoded path segment. Throws Error "optimizer run id cannot be used in
/// a URL path: `{id}`" for "", "." and "..", which a URL cannot hold as a segment.
std::string path_segment(std::string_view run_id);

/// The answer outside 2xx a JSON call failed with, held by its Error (`Error::find`), so a caller
/// can tell one refusal from another.
struct ServiceRefusal {
  int status = 0;
  std::string body;
  /// The answer's Retry-After, when it gave one.
  std::optional<std::string> retry_after;
};

/// The status and the whole body of one answer, and its Retry-After.
struct RawAnswer {
  int status = 0;
  std::string body;
  std::optional<std::string> retry_after;
  bool ok() const { return status >= 200 && status <= 299; }
};

/// Throws `message` holding the answer's ServiceRefusal.
[[noreturn]] void throw_refusal(RawAnswer answer, std::string message);

/// Sends `request` with "Authorization: Bearer {credential}". A transport failure gets the
/// context `send_context`, a body that breaks off `body_context`. Throws the refusal of
/// credential_refusal before anything is sent.
RawAnswer send_with_credential(const http::Client& client, http::Request request, std::string_view credential,
                               std::string_view credential_name, std::string_view send_context,
                               std::string_view body_context);

/// The common steps of a JSON call: "Accept: application/json", the transport context "GET
/// {url}" or "POST {url}", the texts of `texts` for the body, the status (an answer outside 2xx
/// throws with a ServiceRefusal) and the decoding.
nlohmann::json send_json(const http::Client& client, http::Request request, std::string_view credential,
                         std::string_view credential_name, const ServiceTexts& texts);

/// Splits a newline-delimited JSON body: lines at '\n', each trimmed, blank ones skipped, each
/// parsed; a line that does not parse fails with the context `line_context(n)` (n from 1,
/// counting blank lines).
std::vector<nlohmann::json> parse_json_lines(std::string_view body,
                                             const std::function<std::string(std::size_t)>& line_context);

/// `limit` held to 1..5000.
std::uint64_t clamp_page_limit(std::uint64_t limit);

}  // namespace orvex::optimizers::cloud
