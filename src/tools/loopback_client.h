// The tool servers' HTTP/1.1 client for the desktop application's loopback server: one request
// per TCP connection, written as literal text ("Connection: close"), and the reply read until
// the server closes. Nothing is kept between requests and nothing is retried.
//
// The pieces here are shared by every tool server; each server judges the reply its own way
// (visuals_request.h for the visuals tool server). The client only ever talks to a loopback
// address, since the request carries the bearer token, and bounds each step with a time limit
// so that a server that stops answering cannot hold the tool server for ever.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tools/connection.h"

namespace orvex::tools {

/// The request head, exactly:
/// "{method} {target} HTTP/1.1\r\nHost: {host}\r\nAuthorization: Bearer {token}\r\n
///  Content-Type: application/json\r\nContent-Length: {length}\r\nConnection: close\r\n\r\n".
std::string request_head(std::string_view method, std::string_view target, std::string_view host,
                         std::string_view token, std::size_t content_length);

/// The body bytes of an optional JSON body: compact JSON with every object's keys in ascending
/// byte order; empty without a body.
std::string body_bytes(const std::optional<nlohmann::json>& body);

/// Time limits of one exchange. The defaults leave slow routes (renders, review captures) room
/// to finish.
struct ExchangeLimits {
  std::chrono::milliseconds connect{10'000};
  /// The longest wait for the next bytes to go out or come in.
  std::chrono::milliseconds io{120'000};
  /// The largest reply taken, head included: as large as an input line of a tool server, so
  /// that a runaway or hostile reply cannot take the tool server's memory.
  std::size_t max_reply_bytes = 16 * 1024 * 1024;
};

/// The step of an exchange under way, for callers that name it in their failure texts.
enum class ExchangeStep { connect, write, read };

/// Connects to `address`, writes `head` and then `body`, reads the reply until the server
/// closes and closes the connection. Throws Error with the system's message (connect, write
/// or read), "{step} timed out after {n} ms", "reply is larger than {n} bytes" as soon as more
/// than the limit has arrived, "stream did not contain valid UTF-8" for a reply
/// that is not UTF-8, or "refusing to send a request to {address}: not a loopback address".
/// `step`, when given, holds the step that was under way when the exchange ended.
std::string exchange(const SocketAddress& address, std::string_view head, std::string_view body,
                     const ExchangeLimits& limits = {}, ExchangeStep* step = nullptr);

/// The status code of a reply: the second white-space separated field of its first line, as
/// an unsigned 16-bit decimal number ("+" allowed in front); nothing when there is none.
std::optional<std::uint16_t> reply_status(std::string_view reply);

/// The body of a reply: the text after its first "\r\n\r\n" up to the next one, or to the end;
/// nothing when the reply holds no "\r\n\r\n".
std::optional<std::string_view> reply_body(std::string_view reply);

}  // namespace orvex::tools
