/*
 * Sorts its own copy of the samples and returns one of them, never a value between two.
 */
#include "usage/percentile.h"

#include <algorithm>
#include <cmath>

namespace orvex::usage {

std::optional<double> percentile(std::vector<double> values, double q) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  // Four values at q 0.5 give round(1.5) = 2, the third smallest.
  double index = std::round(static_cast<double>(values.size() - 1) * q);
  return values[std::min(static_cast<size_t>(index), values.size() - 1)];
}

bool usable_sample(double value) { return std::isfinite(value) && value > 0; }

}  // namespace orvex::usage
