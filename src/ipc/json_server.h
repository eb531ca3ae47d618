// The JSON layer of the loopback server: each request is read whole into a JsonHttpRequest
// (method, path with query, bearer header, headers, JSON body within a size limit), handed to
// a handler, and the handler's JsonHttpResponse is written back as compact JSON. A body that is
// too large, cannot be read or is not JSON is refused here, before the handler is called.
//
// Thread safety: the handler is called from many connection threads at once.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/loopback_server.h"

namespace orvex::ipc {

/// The body limit of serve_json: 1 MiB.
inline constexpr std::size_t kDefaultBodyLimit = 1'048'576;

/// One request as the handler sees it.
struct JsonHttpRequest {
  std::string method;
  /// The target's path and query exactly as sent ("/v1/visuals?limit=5"); "/" when the target
  /// has no path (authority or asterisk form), or an empty one.
  std::string path;
  /// The first Authorization header, trimmed of blanks at both ends; nullopt when it is
  /// missing or holds a byte other than a tab or visible ASCII.
  std::optional<std::string> authorization;
  HttpHeaders headers;
  /// Null for an empty body; otherwise any JSON value.
  nlohmann::json body;
  /// The server's HttpRequest::client_gone (null outside a server).
  std::function<bool()> client_gone;
};

/// One reply of a handler.
struct JsonHttpResponse {
  int status = 200;
  /// Written in its own key order.
  nlohmann::ordered_json body;
  /// Extra headers, added in order; a value with a control character other than a tab is left
  /// out, and a name already present replaces the earlier header (content-type included).
  std::vector<std::pair<std::string, std::string>> headers;

  /// `status` with the body {"error": message} and no extra headers.
  static JsonHttpResponse error(int status, std::string_view message);
};

using JsonHandler = std::function<JsonHttpResponse(JsonHttpRequest)>;

/// The request as its head gives it, with a null body; the body is not read.
JsonHttpRequest json_request_head(const HttpRequest& request);

/// Reads one request whole. Returns the request, or the finished reply when it is refused:
/// 413 {"error": "request body exceeds limit"} for a body over `limit` bytes, 502 {"error":
/// "could not read request body"} when the body cannot be read, 400 {"error": "malformed
/// request body"} for a body framed wrongly (a malformed chunk), 400 {"error": "request body
/// must be JSON"} for a body that is not one JSON document. The content type is not looked at.
std::variant<JsonHttpRequest, HttpReply> parse_json_request(HttpRequest& request, std::size_t limit);

/// A reply with `body` as compact JSON and "content-type: application/json".
HttpReply json_response(int status, const nlohmann::ordered_json& body);

/// The request service of the JSON layer: parse_json_request, then the handler, then the
/// handler's reply as JSON with its extra headers.
RequestService json_service(JsonHandler handler, std::size_t limit = kDefaultBodyLimit);

/// A server on `listener` whose requests go to `handler`, bodies limited to `limit` bytes.
std::unique_ptr<LoopbackServer> serve_json_with_limit(LoopbackListener listener, std::size_t limit,
                                                      JsonHandler handler, ServerOptions options = {});

/// serve_json_with_limit with the default limit of 1 MiB.
std::unique_ptr<LoopbackServer> serve_json(LoopbackListener listener, JsonHandler handler,
                                           ServerOptions options = {});

}  // namespace orvex::ipc
