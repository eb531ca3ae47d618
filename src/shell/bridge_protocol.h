// The wire between the page and the shell. The shell injects a small script into the page that
// posts each call as {id, command, args} to the "orvex" message handler and keeps the call's
// promise; the shell settles it by evaluating settle_script(), and delivers events to the page's
// listeners with deliver_script(). Answers and payloads travel as JSON text, which the page reads
// with JSON.parse, so the text that the commands wrote (key order, number forms) is what the page
// sees. Everything here is plain text, so it is tested without a window.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvex::shell {

/// The name of the script-message handler the page posts to.
inline constexpr std::string_view kMessageHandlerName = "orvex";

/// The script injected at document start into the page's top frame. It defines the frozen
/// global `__orvexIpc` with invoke, registerCallback, unregisterCallback, settle and deliver.
extern const std::string_view kBridgeScript;

/// One call as the page posted it.
struct BridgeMessage {
  std::uint64_t id = 0;
  std::string command;
  nlohmann::json args;
};

/// Reads a posted message. Throws orvex::Error when it is not an object with a positive integer
/// "id" and a text "command"; a missing "args" reads as an empty object.
BridgeMessage parse_bridge_message(const nlohmann::json& message);

/// `text` as a JavaScript string literal, quotes included, in ASCII only: the quotation mark, the
/// backslash and control characters are escaped, every other non-ASCII character is written as
/// \uXXXX (a surrogate pair above U+FFFF), and bytes that are not UTF-8 as U+FFFD. No character of
/// the text can end the string or a line early (U+2028 and U+2029 included), and the literal
/// reads back as the same text both in JavaScript and as a JSON string.
std::string script_string(std::string_view text);

/// The script that settles call `id` with the JSON text `json_text`, resolving when `ok`,
/// rejecting otherwise. The page parses the text with JSON.parse; text that does not parse
/// rejects the call with "The answer could not be read: {reason}".
std::string settle_script(std::uint64_t id, bool ok, std::string_view json_text);

/// The script that hands {event, payload} to the page callbacks with these ids; the page parses
/// the JSON text `payload_json_text` once for all of them.
std::string deliver_script(const std::vector<std::uint64_t>& callbacks, std::string_view event,
                           std::string_view payload_json_text);

/// Event names are non-empty and made of ASCII letters, digits, "-", "/", ":" and "_".
bool is_valid_event_name(std::string_view name);

}  // namespace orvex::shell
