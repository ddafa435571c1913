// The SIMPLS component loop's working vectors, kept by a caller that runs the loop many times
// (an ensemble's members) so that nothing is allocated again.
#pragma once

#include <vector>

#include "models/pls_kernels.hpp"

namespace qmx::core {

struct SimplsScratch {
  std::vector<double> S, basis, r, r_given, direction, t, u, xtt, v, q_a, s_v, total, coefficients, inside,
      y_residual, ty;
  pls::OpenColumns open;
};

}  // namespace qmx::core
