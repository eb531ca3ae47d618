// One request to the hosted account service with the device's API key, as the snapshot read, the
// credits-unknown report and the billing links send it. The key travels only as a bearer token
// marked sensitive, only over https or to a loopback host, and never to a redirect target: a
// redirect is returned as its status, not followed. The body of an answer is read only when its
// status is 2xx.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "cloud/account_error.h"
#include "core/http_client.h"

namespace orvex::cloud {

/// `base_url` without its trailing "/" characters, followed by `path` (which starts with "/").
std::string account_endpoint(std::string_view base_url, std::string_view path);

/// An answer that arrived: its status, and its whole body when the status is 2xx.
struct AccountReply {
  int status = 0;
  std::string body;

  bool ok() const { return status >= 200 && status <= 299; }
};

/// Sends `request` with "Authorization: Bearer <api_key>". Returns the reply, or an
/// AccountError: Request when the URL is unusable, is plain http to a host that is not loopback,
/// or the request failed before a status arrived; Malformed when a 2xx body could not be read
/// in full.
std::variant<AccountReply, AccountError> send_with_key(const http::Client& client, http::Request request,
                                                       std::string_view api_key);

/// The reply's body when its status is 2xx, else the status's AccountError.
std::variant<std::string, AccountError> body_of(std::variant<AccountReply, AccountError> answer);

}  // namespace orvex::cloud
