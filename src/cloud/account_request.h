// One request to a hosted Orvex service with the device's API key, as the account snapshot read,
// the credits-unknown report, the billing links and the research-agent client send it: the
// kit's http::send_with_key (https or loopback only, no redirects followed), its failures worded
// as AccountError.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cloud/account_error.h"
#include "core/http_client.h"
#include "core/keyed_request.h"

namespace orvex::cloud {

/// `base_url` without its trailing "/" characters, followed by `path` (which starts with "/").
std::string account_endpoint(std::string_view base_url, std::string_view path);

/// An answer that arrived: its status, and its whole body when the status is 2xx.
using AccountReply = http::Response;
using http::ReplyBodies;

/// Why the API key must not be sent to `url`: "invalid account service URL" for a URL that is
/// not http or https, "refusing to send the API key over plain http to {origin}" for plain http
/// to a host that is not loopback. Nothing when the key may go there.
std::optional<std::string> key_refusal(std::string_view url);

/// Sends `request` with the API key (http::send_with_key). Returns the reply, or an
/// AccountError: Request when key_refusal refuses the URL or the request failed before a status
/// arrived; Malformed when a 2xx body could not be read in full.
std::variant<AccountReply, AccountError> account_send(const http::Client& client, http::Request request,
                                                      std::string_view api_key,
                                                      ReplyBodies bodies = ReplyBodies::success_only);

/// The reply's body when its status is 2xx, else the status's AccountError.
std::variant<std::string, AccountError> body_of(std::variant<AccountReply, AccountError> answer);

}  // namespace orvex::cloud
