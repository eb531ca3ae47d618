// Waiting for the native folder picker from a command. The window shell shows the picker and
// answers on a thread of its own; the command waits on a one-shot channel, holding only its own
// thread, for as long as the user leaves the picker open.
#pragma once

#include <optional>
#include <string>

namespace orvex::contract {
class AppHandle;
}

namespace orvex::scope {

/// Shows the folder picker titled `title` and waits for the answer: the chosen folder's path
/// text (bytes that are not UTF-8 replaced) or nothing when the user cancelled. Throws Error
/// "channel closed" (marked ChannelClosed, "cancelled" at the page) when the picker goes away
/// without an answer, for example when it could not be shown.
std::optional<std::string> pick_folder(contract::AppHandle& app, std::string title);

}  // namespace orvex::scope
