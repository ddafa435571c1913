// The extended fits' decisions at rounding level (numerics::rounding_level) with the source
// size capped at the largest double: data whose size overflows leave an overflowed quantity
// above the level, so that such a fit ends in its overflow check rather than in a quantity
// taken for vanished.
#pragma once

#include <algorithm>
#include <cstdint>

#include "numerics/rounding_bounds.hpp"

namespace qmx::core {

inline double rounding_level_capped(double source, int64_t roundings) {
  return numerics::rounding_level(std::min(source, 1.7976931348623157e308), roundings);
}

// Whether a quantity of norm `norm` is within the rounding level of zero (a NaN is not).
inline bool vanished_at_rounding(double norm, double source, int64_t roundings) {
  return numerics::within_rounding(norm, std::min(source, 1.7976931348623157e308), roundings);
}

}  // namespace qmx::core
