// The loopback request of the six tool servers beside orvex-visuals-mcp. Each call is one
// HTTP/1.1 request to the desktop application's loopback server, found through the connection
// file read afresh every time; the servers differ only in the points a RequestProfile names:
// which variables locate the file, what a request without a body sends, whether the agent's
// session is added to the body, and how the reply is judged.
//
// Every request goes to a loopback address only (the bearer token travels with it) and every
// connect, write and read is bounded by a time limit, so a desktop application that stops
// answering fails the call instead of holding the tool server.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/loopback_client.h"

namespace orvex::tools {

/// How a server reads the reply after its head.
enum class ReplyRule {
  /// The body up to the next empty line is parsed as JSON whatever the status: an error reply
  /// reaches the agent as an ordinary result.
  any_status,
  /// The whole rest is the body; a status outside 2xx fails with the body's "code" object as
  /// compact JSON, its "error" text, or "IPC status {status}: {body}".
  containers,
  /// The whole rest is the body; only a status line holding " 2" counts as success, and every
  /// failure text begins with "plugin IPC ".
  plugins,
};

struct RequestProfile {
  /// The variables naming the connection file, tried in order before the data root.
  std::vector<const char*> variables;
  /// A request without a body sends {} (else no body at all).
  bool empty_object_default = false;
  /// An object body without "sessionRef" or "session_id" gets "sessionRef" from
  /// ORVEX_SESSION_ID (unless it is blank).
  bool add_session_ref = false;
  ReplyRule reply = ReplyRule::any_status;
  ExchangeLimits limits;
};

/// The profiles of the six servers.
const RequestProfile& optimizers_profile();
const RequestProfile& containers_profile();
const RequestProfile& session_profile();
const RequestProfile& diagnostics_profile();
const RequestProfile& plugins_profile();
const RequestProfile& traces_profile();

/// Sends one request and returns the reply's JSON value. Throws Error with the failure text the
/// agent sees: the system's or the JSON reader's own text, "empty IPC response", the profile's
/// status texts, "refusing to send a request to {address}: not a loopback address" or
/// "{step} timed out after {n} ms".
nlohmann::json desktop_request(const RequestProfile& profile, std::string_view method, std::string_view path,
                           std::optional<nlohmann::json> body = std::nullopt);

/// ORVEX_SESSION_ID as read (untrimmed) when it is set, valid UTF-8 and not blank.
std::optional<std::string> agent_session_id();

/// The first key of an object, in byte order, that `allowed` does not hold; nothing when every
/// key is allowed (or `value` is no object).
std::optional<std::string> first_refused_key(const nlohmann::json& value, const std::vector<std::string_view>& allowed);

}  // namespace orvex::tools
