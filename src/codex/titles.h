// Automatic conversation titles: a new conversation is named after the first line of its first
// prompt ("please fix the build." becomes "Fix the build"), and the agent's thread gets the
// same name. CodexManager::set_automatic_title (manager.h) applies it at a turn's start.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvex::codex {

/// The longest automatic title, in characters.
inline constexpr std::size_t kMaxAutomaticTitle = 56;

/// The title a prompt gives: its first non-blank line without leading list or heading marks
/// ("#", "*", "-", ">"), without one polite opening ("please ", "can you ", ...) and without
/// "$skill" words (and, for "use $skill to ...", without "use" and "to"); cut before the first
/// ".", "!" or "?", trimmed of blanks and ",-:;—", shortened to whole words within 56
/// characters, its first character in full upper case. None when nothing is left, or when not
/// even the first word fits.
std::optional<std::string> automatic_thread_title(std::string_view prompt);

}  // namespace orvex::codex
