/*
 * Writes doubles as text through the number_format.h formatters; adding 0.0 after rounding turns
 * -0.0 into plain zero.
 */
#include "diagram/charts2/chart_numbers.h"

#include <cmath>

#include "diagram/number_format.h"

namespace orvex::diagram::charts2 {

std::string num(double value) { return format_shortest(value); }

std::string num1(double value) { return format_fixed(value, 1); }

std::string whole(double value) { return format_shortest(std::round(value) + 0.0); }

}  // namespace orvex::diagram::charts2
