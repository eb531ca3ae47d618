/*
 * Turns a method, path and optional JSON body into one exchange with the loopback server and a
 * checked JSON value. The connection record supplies the address and the token for the head; the
 * reply then goes through status, body and JSON parsing in that order, and the first step that
 * fails ends the call with an Error.
 */
#include "tools/visuals_request.h"

#include <string>

#include "core/error.h"
#include "core/json.h"

namespace orvex::tools::visuals {

std::filesystem::path connection_file() { return locate_connection_file({kVisualsIpcFileVariable}); }

namespace {

// The message of a failed reply's body.
std::string failure_message(const nlohmann::json& body, std::string_view body_text) {
  // An "error" that is not a string, as in {"error":{"code":7}}, gives the whole body text, and
  // "detail" is then not looked at.
  if (body.is_object()) {
    auto error = body.find("error");
    if (error != body.end()) return error->is_string() ? error->get<std::string>() : std::string(body_text);
    auto detail = body.find("detail");
    if (detail != body.end() && detail->is_string()) return detail->get<std::string>();
  }
  return std::string(body_text);
}

}  // namespace

nlohmann::json request(std::string_view method, std::string_view path, const std::optional<nlohmann::json>& body,
                       const ExchangeLimits& limits) {
  const std::filesystem::path file = connection_file();
  std::string text;
  try {
    text = read_connection_text(file);
  } catch (const Error& error) {
    throw Error("read visuals IPC " + file.string() + ": " + error.chain());
  }
  const Connection connection = parse_connection(text);
  const SocketAddress address = url_socket_address(connection.url);

  const std::string bytes = body_bytes(body);
  const std::string_view target = path.starts_with('/') ? path : std::string_view("/");
  const std::string head = request_head(method, target, address.text, connection.token, bytes.size());
  const std::string reply = exchange(address, head, bytes, limits);

  std::optional<std::uint16_t> status = reply_status(reply);
  if (!status) throw Error("invalid visuals IPC HTTP status");
  std::optional<std::string_view> body_text = reply_body(reply);
  if (!body_text) throw Error("empty visuals IPC response");
  // Parsed before the status is judged, because the failure text is taken from the parsed body. A
  // 502 carrying an HTML page therefore fails with the JSON reader's message, without its status.
  nlohmann::json value = json::parse_value(*body_text);
  if (*status < 200 || *status > 299) {
    throw Error("visuals IPC HTTP " + std::to_string(*status) + ": " + failure_message(value, *body_text));
  }
  return value;
}

}  // namespace orvex::tools::visuals
