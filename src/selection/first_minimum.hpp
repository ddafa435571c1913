// The best entry of a path of cross-validated scores is its first strict minimum: a later
// score must be strictly lower to take the place, so ties keep the earlier entry, and a
// NaN never wins because it compares false.
#pragma once

#include <cstdint>
#include <limits>

namespace qmx::core::selection {

struct FirstMinimum {
  double value = std::numeric_limits<double>::infinity();
  int32_t index = -1;  // -1 until a score below +infinity arrives, unless seeded

  // True when `score`, at position `i`, becomes the best so far.
  bool offer(int32_t i, double score) noexcept {
    if (!(score < value)) return false;
    value = score;
    index = i;
    return true;
  }
};

}  // namespace qmx::core::selection
