// The wire between the page and the shell. The shell injects a small script into the page that
// posts each call as {id, command, args} to the "orvex" message handler and keeps the call's
// promise; the shell settles it by evaluating settle_script(), and delivers events to the page's
// listeners with deliver_script(). Everything here is plain text and JSON, so it is tested
// without a window.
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

/// The JSON text of a value as a script literal: ASCII only, so no character of the value can
/// end a string or a line early in the evaluated script.
std::string script_literal(const nlohmann::json& value);

/// The script that settles call `id` with `value`, resolving when `ok`, rejecting otherwise.
std::string settle_script(std::uint64_t id, bool ok, const nlohmann::json& value);

/// The script that hands {event, payload} to the page callbacks with these ids.
std::string deliver_script(const std::vector<std::uint64_t>& callbacks, std::string_view event,
                           const nlohmann::json& payload);

/// Event names are non-empty and made of ASCII letters, digits, "-", "/", ":" and "_".
bool is_valid_event_name(std::string_view name);

}  // namespace orvex::shell
