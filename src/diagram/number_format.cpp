#include "diagram/number_format.h"

#include <charconv>
#include <cmath>
#include <iterator>

#include <fmt/format.h>

namespace orvex::diagram {

std::string format_fixed(double value, int decimals) {
  std::string out;
  append_fixed(out, value, decimals);
  return out;
}

void append_fixed(std::string& out, double value, int decimals) {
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
