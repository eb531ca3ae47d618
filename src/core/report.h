// Lines for standard error. A failure that a background task does not pass on is still reported
// there, as one line "orvex-desktop: ..." (the only log the desktop process keeps until the
// diagnostics service exists). Each line goes out in one write, so that lines from different
// threads never interleave.
#pragma once

#include <string_view>

namespace orvex {

/// The prefix of every line that report() writes.
inline constexpr std::string_view kReportPrefix = "orvex-desktop: ";

/// Writes `line` and a newline to standard error in one write. Never throws; a line that cannot
/// be written is lost.
void write_stderr_line(std::string_view line) noexcept;

/// Writes "orvex-desktop: {text}" as one line to standard error. Never throws.
void report(std::string_view text) noexcept;

}  // namespace orvex
