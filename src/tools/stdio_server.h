// The loop every tool server runs: JSON-RPC 2.0 as the Model Context Protocol (revision
// "2024-11-05") uses it, one message per line on standard input and one reply per line on
// standard output. The loop knows no tools; a server hands it its name and version, the
// function that lists its tools and the function that runs one call. It answers "initialize",
// "tools/list" and "tools/call", and any other method with -32601; a notification (a message
// without an id) is served without an answer. A value that is not a request object (a batch,
// for one) and a line too long to read are answered -32600, a line that is not JSON -32700,
// each with id null. A tool failure is a tool error result, never a JSON-RPC error, and goes
// through the repeated-failure breaker (tool_failure.h).
//
// Every object the loop writes has its members in ascending byte order of their keys. Messages
// are handled one at a time on the calling thread, in the order they arrive.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tools/tool_failure.h"

namespace orvex::tools {

/// The protocol revision every tool server answers "initialize" with.
inline constexpr std::string_view kProtocolVersion = "2024-11-05";

/// The longest input line the loop reads; a longer one is skipped whole, answered -32600 and
/// reported on standard error, so a peer that never ends a line cannot make the server buffer
/// without bound.
inline constexpr std::size_t kMaxLineBytes = 16 * 1024 * 1024;

/// What a tool server gives the loop.
struct ToolServer {
  /// Reported in the "initialize" answer, and the prefix of the server's lines on standard error.
  std::string name;
  std::string version;
  /// The tool list, {"tools": [descriptor, ...]}; built afresh for every "tools/list".
  std::function<nlohmann::json()> tools;
  /// Runs one tool call with the call's name and arguments, returning the tool's value. A
  /// failure is thrown as orvex::Error; its chain is the failure text the agent receives (any
  /// other exception: its what()). An object value may carry "_mcpImage" {"data": base64,
  /// "mimeType"} to hand the agent a picture.
  std::function<nlohmann::json(const std::string& name, const nlohmann::json& arguments)> call_tool;
};

/// One run of the loop: the server and its breaker, fed one input line at a time.
class StdioSession {
 public:
  explicit StdioSession(ToolServer server) : server_(std::move(server)) {}

  /// The reply to one input line as compact JSON without a line feed, or nothing for a line
  /// that gets no reply (blank, or a notification). A line that is not UTF-8 JSON is answered
  /// with the error -32700 "Parse error" and id null. An integer id too large for 64 bits comes
  /// back exactly as it was written.
  std::optional<std::string> handle_line(std::string_view line);

  /// The reply to one parsed message, or nothing for a notification: a message without "id"
  /// (served all the same) or one of the two the loop ignores. A value that is not an object is
  /// answered -32600 "Invalid Request" with id null.
  std::optional<nlohmann::json> handle_message(const nlohmann::json& message);

  /// The "tools/call" result for tool `name` with `arguments`: the breaker's refusal, the tool's
  /// value as a tool result, or its failure as a tool error result. A listed tool's arguments
  /// that its schema does not name are refused by name (schema.h) before the tool runs.
  nlohmann::json call(const std::string& name, const nlohmann::json& arguments);

 private:
  /// The listed descriptor of `name`, or nullptr; the list is read once.
  const nlohmann::json* descriptor(const std::string& name);

  /// The answer to a request object for `method`, whether or not anyone waits for it.
  nlohmann::json answer(const nlohmann::json& id, const std::string& method, const nlohmann::json& message);

  ToolServer server_;
  ToolLoopBreaker breaker_;
  std::optional<std::map<std::string, nlohmann::json, std::less<>>> descriptors_;
};

/// The answer to an input line over kMaxLineBytes: -32600 "Invalid Request: line longer than
/// {limit} bytes" with id null, as compact JSON.
std::string overlong_line_reply();

/// Serves `server` on the descriptors `in_fd` and `out_fd` until the input ends. Writing
/// failures are ignored; an input line over kMaxLineBytes is skipped, answered with
/// overlong_line_reply() and reported with the line "{name}: skipped an input line: line longer
/// than {limit} bytes" on standard error. Input that keeps failing to read ends the loop as its
/// end would.
void run_stdio_server(const ToolServer& server, int in_fd = 0, int out_fd = 1);

}  // namespace orvex::tools
