// The order statistics and score distances of robust PLS, shared with its tests.
#pragma once

#include <cstdint>
#include <vector>

#include "numerics/data_unit.hpp"

namespace qmx::core::robust {

// The median of partial robust M-regression: the middle value, or the mean of the two
// middle values for an even count; 0 for an empty list. NaN sorts last.
double r_median(std::vector<double> v);

// The Huber path's residual scale: m the element at position floor(n/2) of the sorted
// sizes (the upper middle value for an even count), s = 1.4826 m, or 1.4826 when m is
// below 1e-12, both constants taken in `unit`, that of the responses the residuals are
// measured in (so that a perfect fit keeps every weight 1 in any units).
struct HuberScale {
  double m = 0.0;
  double s = 1.4826;
};
HuberScale huber_scale(std::vector<double> sizes, numerics::DataUnit unit = {});

// e_i = || Tu[i, :] - centre ||, Tu n x A row-major, where element (i, k) is centred by
// tau[(i + k n) mod A]: the A column medians recycled over the scores in column-major
// element order, which is tau[k] only when A = 1.
void score_distances(const std::vector<double>& Tu, uint64_t n, uint64_t A, const std::vector<double>& tau,
                     std::vector<double>& e);

}  // namespace qmx::core::robust
