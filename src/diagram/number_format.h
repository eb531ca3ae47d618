// Number texts of generated SVG. Fixed decimals round the exact double to nearest, ties to even;
// the shortest form is the fewest digits that read back as the same double, never in exponent
// form. Both ignore the process locale.
#pragma once

#include <string>

namespace orvex::diagram {

/// `value` with exactly `decimals` digits after the point ("{:.1}" is format_fixed(v, 1)).
std::string format_fixed(double value, int decimals);

/// Appends format_fixed(value, decimals) to `out`.
void append_fixed(std::string& out, double value, int decimals);

/// Shortest round-trip text without exponent; whole numbers have no decimal point, a negative
/// zero keeps its sign, NaN gives "NaN" and infinities "inf" and "-inf".
std::string format_shortest(double value);

/// The short names the SVG writers use: the shortest form, one decimal, and a whole number
/// (halves away from zero, without a fraction; a negative zero is written "0").
inline std::string num(double value) { return format_shortest(value); }
inline std::string num1(double value) { return format_fixed(value, 1); }
std::string whole(double value);

}  // namespace orvex::diagram
