#include "diagram/number_format.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <iterator>

#include <fmt/format.h>

namespace orvex::diagram {

std::string format_fixed(double value, int decimals) {
  std::string out;
  append_fixed(out, value, decimals);
  return out;
}

namespace {

// The digits of |value| * 10^decimals rounded to a whole number, ties to even, decided on the
// exact product: fma(a, scale, -x) rounds a*scale - x only once, so its sign is exact. False
// when the product is too large for the halves to be exact doubles.
bool scaled_digits(double a, int decimals, std::uint64_t& digits) {
  static constexpr double kScale[] = {1.0, 10.0, 100.0, 1000.0, 10000.0};
  if (decimals < 0 || decimals > 4) return false;
  const double scale = kScale[decimals];
  const double approx = a * scale;
  if (!(approx < 4503599627370496.0)) return false;  // 2^52
  double low = std::floor(approx);
  if (std::fma(a, scale, -low) < 0) low -= 1;
  if (std::fma(a, scale, -(low + 1)) >= 0) low += 1;
  const double above_half = std::fma(a, scale, -(low + 0.5));
  std::uint64_t n = static_cast<std::uint64_t>(low);
  if (above_half > 0 || (above_half == 0 && n % 2 == 1)) n += 1;
  digits = n;
  return true;
}

}  // namespace

void append_fixed(std::string& out, double value, int decimals) {
  // Drawings write several numbers per edge point: the usual ones are rounded here, exactly as
  // the formatter rounds them, without parsing a format string or expanding the binary value.
  std::uint64_t digits = 0;
  if (std::isfinite(value) && scaled_digits(std::fabs(value), decimals, digits)) {
    char buffer[32];
    char* end = buffer + sizeof buffer;
    char* p = end;
    for (int k = 0; k < decimals; ++k) {
      *--p = static_cast<char>('0' + digits % 10);
      digits /= 10;
    }
    if (decimals > 0) *--p = '.';
    do {
      *--p = static_cast<char>('0' + digits % 10);
      digits /= 10;
    } while (digits != 0);
    if (std::signbit(value)) *--p = '-';
    out.append(p, end);
    return;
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
