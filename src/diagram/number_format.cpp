#include "diagram/number_format.h"

#include <charconv>
#include <cmath>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

namespace orvex::diagram {

std::string format_fixed(double value, int decimals) {
  std::string out;
  append_fixed(out, value, decimals);
  return out;
}

void append_fixed(std::string& out, double value, int decimals) {
  // Finite values go through to_chars, which rounds the exact value as the formatter does but
  // parses no format string: drawings write several numbers per edge point.
  char buffer[400];
  if (std::isfinite(value) && decimals >= 0 && decimals <= 17 && std::fabs(value) < 1e300) {
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    if (result.ec == std::errc()) {
      out.append(buffer, result.ptr);
      return;
    }
  }
  fmt::format_to(std::back_inserter(out), "{:.{}f}", value, decimals);
}

std::string format_shortest(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[400];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return std::string(buffer, result.ptr);
}

std::string whole(double value) { return format_shortest(std::round(value) + 0.0); }

}  // namespace orvex::diagram
