// Reading the process environment the way identity and settings values are read: a raw value is
// any bytes, and a text value counts as absent when it is not valid UTF-8. Safe from any thread
// that does not itself edit the environment.
#pragma once

#include <optional>
#include <string>

namespace orvex::instance {

/// The variable's value as bytes, or nothing when it is unset. An empty value is present.
std::optional<std::string> env_raw(const char* name);

/// The variable's value when it is set and valid UTF-8; otherwise nothing.
std::optional<std::string> env_text(const char* name);

}  // namespace orvex::instance
