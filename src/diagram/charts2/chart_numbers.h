// Number texts of the timeline, journey, mindmap, kanban, XY, quadrant, Sankey, radar and packet
// renderers: the shortest form, one decimal, and whole numbers.
#pragma once

#include <string>

namespace orvex::diagram::charts2 {

/// The shortest text that reads back as `value` (number_format.h).
std::string num(double value);

/// `value` with exactly one decimal.
std::string num1(double value);

/// `value` rounded to a whole number, halves away from zero, without a fraction; a negative zero
/// is written "0".
std::string whole(double value);

}  // namespace orvex::diagram::charts2
