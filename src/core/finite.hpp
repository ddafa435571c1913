// The one finiteness test of values that come from a caller's arrays or buffers: a value is
// finite when its magnitude is at most the largest double, so a NaN fails as well.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstddef>

namespace qmx::core {

inline bool is_finite(double v) noexcept { return std::fabs(v) <= DBL_MAX; }

inline bool all_finite(const double* values, size_t count) noexcept {
  for (size_t i = 0; i < count; ++i) {
    if (!is_finite(values[i])) return false;
  }
  return true;
}

}  // namespace qmx::core
