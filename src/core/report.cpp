#include "core/report.h"

#include <cstdio>
#include <string>

namespace orvex {

void write_stderr_line(std::string_view line) noexcept {
  try {
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line).push_back('\n');
    // One fwrite holds the stream's lock for the whole line.
    std::fwrite(text.data(), 1, text.size(), stderr);
  } catch (...) {
    // No memory for the line: nothing more can be done.
  }
}

void report(std::string_view text) noexcept {
  try {
    std::string line;
    line.reserve(kReportPrefix.size() + text.size());
    line.append(kReportPrefix).append(text);
    write_stderr_line(line);
  } catch (...) {
  }
}

}  // namespace orvex
