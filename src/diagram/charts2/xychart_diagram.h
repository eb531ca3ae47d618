// The tick rule of the XY chart's numeric axes, open to tests: where the ticks of a range fall
// and how a tick value is labelled.
#pragma once

#include <string>
#include <vector>

namespace orvex::diagram::charts2 {

/// About ten evenly spaced round values from `start` to `stop` (steps of 1, 2 or 5 times a
/// power of ten), descending when start > stop; one tick when they are equal, none when either
/// is not finite.
std::vector<double> d3_ticks(double start, double stop);

/// A whole number when `value` lies within 1e-9 of one, else six decimals without trailing
/// zeros.
std::string format_tick(double value);

}  // namespace orvex::diagram::charts2
