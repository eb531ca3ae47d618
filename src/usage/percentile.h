// The percentile rule of local samples, shared by the usage summaries and the model
// performance figures: sort ascending and take the value at index round((n - 1) * q), halves
// rounded away from zero.
#pragma once

#include <optional>
#include <vector>

namespace orvex::usage {

/// The q-th percentile (0 <= q <= 1) of `values`; nullopt when there are none.
std::optional<double> percentile(std::vector<double> values, double q);

/// True for a measurement worth keeping as a sample: finite and greater than zero.
bool usable_sample(double value);

}  // namespace orvex::usage
