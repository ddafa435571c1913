// A running floating-point sum over a block of values repeated many times, with the bits
// of the plain loop but without its cost.
#pragma once

#include <cstdint>

namespace qmx::numerics {

// The value of
//   for (r = 0; r < reps; ++r) for (j = 0; j < T; ++j) s = s + v[j];
// bit for bit. Stretches where the sum moves by a fixed amount per block (the usual case
// once it is far from a binade boundary, or stuck because the values are below half an
// ulp) are stepped over in one addition, so the cost grows with the number of binades the
// sum crosses, not with reps. Needs T >= 1 and reps >= 0.
double repeated_block_sum(double s, const double* v, int64_t T, int64_t reps) noexcept;

}  // namespace qmx::numerics
