// Reading the process environment the way identity and settings values are read: a raw value is
// any bytes, a text value counts as absent when it is not valid UTF-8, and values are compared
// after trimming Unicode white space. Safe from any thread that does not itself edit the
// environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvex::instance {

/// The variable's value as bytes, or nothing when it is unset. An empty value is present.
std::optional<std::string> env_raw(const char* name);

/// The variable's value when it is set and valid UTF-8; otherwise nothing.
std::optional<std::string> env_text(const char* name);

/// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

/// `text` without leading and trailing Unicode White_Space characters. Invalid UTF-8 is left as
/// it is (never cut through).
std::string_view trim_white_space(std::string_view text);

}  // namespace orvex::instance
