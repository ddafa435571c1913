// The smallest column scale a fit stores, shared by every decoder that refuses a scale no fit
// leaves (the estimator's standard scaling, the pipeline's autoscale and Pareto steps, the
// model's x_scale).
#pragma once

namespace qmx::core {

// Every fitted scale is 1, a deviation sqrt(v) of a positive double v, or (Pareto) the square
// root of such a deviation; a deviation that rounds to 0 or overflows is replaced by 1. The
// smallest positive double is 2^-1074 and sqrt is correctly rounded and monotone, so a
// deviation is at least sqrt(2^-1074) = 2^-537 exactly, whatever the data's units.
inline constexpr double kSmallestFittedScale = 0x1p-537;

// Whether `scale` (NaN: no) is at least kSmallestFittedScale.
inline constexpr bool at_least_smallest_fitted_scale(double scale) noexcept { return scale >= kSmallestFittedScale; }

}  // namespace qmx::core
