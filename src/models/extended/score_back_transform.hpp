// The step shared by PLS-GLM and PLS-Cox after their model on the scores: the score
// coefficients mapped back to the input features through T = X W (P^T W)^-1.
#pragma once

#include <cstdint>
#include <vector>

#include "models/extended/frame.hpp"
#include "models/pls_kernels.hpp"

namespace qmx::core {

// coef (p values) = W g with g the least-squares solution of (P^T W) g = beta, W and P
// given as one p-vector per component. False, coef unspecified, when P^T W is singular.
inline bool scores_to_inputs(const std::vector<std::vector<double>>& W, const std::vector<std::vector<double>>& P,
                             uint64_t p, std::vector<double> beta, std::vector<double>& coef) {
  const uint64_t a = W.size();
  std::vector<double> M(a * a), g;
  for (uint64_t r = 0; r < a; ++r) {
    for (uint64_t c = 0; c < a; ++c) M[r * a + c] = pls::dot(P[r].data(), W[c].data(), static_cast<int64_t>(p));
  }
  if (!least_squares(M, a, a, beta, g)) return false;
  coef.assign(p, 0.0);
  for (uint64_t l = 0; l < p; ++l) {
    double s = 0.0;
    for (uint64_t c = 0; c < a; ++c) s += W[c][l] * g[c];
    coef[l] = s;
  }
  return true;
}

}  // namespace qmx::core
