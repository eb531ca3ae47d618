// One request that carries an account key as its bearer token, as every sender to the hosted
// services does it: the key travels only over https or to a loopback host, and never to a
// redirect target (a redirect comes back as its status, not followed). The body of an answer is
// read only when its status is 2xx, unless the caller asks for error bodies too.
//
// Failures are neutral (a kind and the transport's message): each caller words them in its own
// texts. Safe from any thread; the client is only used.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.h"
#include "core/http_client.h"

namespace orvex::http {

/// Why an account key may not go to a URL.
enum class KeyRefusal {
  invalid_url,  ///< not an http or https URL
  plain_http,   ///< plain http to a host that is not loopback
};

/// Why the key may not go to `url`; nothing when it may.
std::optional<KeyRefusal> key_refusal(std::string_view url);

/// Which answers send_with_key reads the body of.
enum class ReplyBodies {
  success_only,  ///< 2xx only; an error answer comes back with an empty body
  all,           ///< every status; an error body that cannot be read in full comes back empty
};

/// Why a keyed request brought back no answer to use.
struct KeyedFailure {
  enum class Kind {
    refused_url,  ///< not sent: key_refusal refused the URL (`refusal`; `detail` is its origin)
    failed,       ///< sent, but no status arrived (or the request failed): `detail` says why
    unreadable,   ///< a 2xx status arrived but its body could not be read in full: `detail`
  };
  Kind kind;
  std::string detail;
  std::optional<KeyRefusal> refusal;
  int status = 0;  ///< unreadable only
  /// The failure as the client threw it (failed and unreadable, when one was thrown), for a
  /// caller that passes it on with its own context.
  std::optional<Error> error;
};

/// Sends `request` with "Authorization: Bearer {key}" and no redirects followed. Returns the
/// answer (status, headers, and the body as `bodies` says), or why there is none.
std::variant<Response, KeyedFailure> send_with_key(const Client& client, Request request, std::string_view key,
                                                   ReplyBodies bodies = ReplyBodies::success_only);

}  // namespace orvex::http
