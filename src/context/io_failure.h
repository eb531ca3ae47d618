// How the context area reports a failed file operation: the system's error text, either as an
// orvex::Error (inside a cookbook install, whose failures are "internal") or as the page's "io"
// AppError. Internal to the context area.
#pragma once

#include <string>
#include <system_error>

namespace orvex::context::detail {

/// "{message} (os error {n})" for an error code.
std::string io_text(const std::error_code& ec);

/// Throws the AppError with code "io" and `text` as its message.
[[noreturn]] void throw_io(std::string text);
[[noreturn]] inline void throw_io(const std::error_code& ec) { throw_io(io_text(ec)); }

}  // namespace orvex::context::detail
