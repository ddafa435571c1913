// Orderings of doubles that stay strict weak orderings when NaN is present: a sort or
// selection over the plain < with a NaN in range is undefined behaviour.
#pragma once

#include <cmath>

namespace qmx::core {

// Ascending, NaN after every number (as NumPy sorts); -1, 0 or 1.
inline int compare_nan_last(double a, double b) noexcept {
  const bool a_nan = std::isnan(a);
  const bool b_nan = std::isnan(b);
  if (a_nan || b_nan) return static_cast<int>(a_nan) - static_cast<int>(b_nan);
  return (a > b) - (a < b);
}

inline bool less_nan_last(double a, double b) noexcept { return compare_nan_last(a, b) < 0; }

// The same order as a qsort comparator over doubles.
inline int compare_nan_last_qsort(const void* a, const void* b) noexcept {
  return compare_nan_last(*static_cast<const double*>(a), *static_cast<const double*>(b));
}

}  // namespace qmx::core
