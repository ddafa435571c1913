// The regression step shared by the latent-variable fits that deflate X (CPPLS's weight
// form, ECR, N-PLS): B = W (P^T W)^-1 Q^T, with the inverse each fit takes its own way.
// Matrices are row-major with one column per component: W and P p x A, Q q x A.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace qmx::core {

// M = P^T W (A x A), each entry summed over the features in order.
inline void loading_weight_products(const std::vector<double>& P, const std::vector<double>& W, uint64_t p, uint64_t A,
                                    std::vector<double>& M) {
  M.assign(A * A, 0.0);
  for (uint64_t j = 0; j < p; ++j) {
    const double* pj = P.data() + j * A;
    const double* wj = W.data() + j * A;
    for (uint64_t k = 0; k < A; ++k) {
      for (uint64_t l = 0; l < A; ++l) M[k * A + l] += pj[k] * wj[l];
    }
  }
}

// B (p x q) from the rotation K = W H (p x A, left in `rotation` when given):
// B[j][k] = sum over a of Q[k][a] K[j][a], or of (inner[a] K[j][a]) Q[k][a] when inner
// regression coefficients are given; every sum in index order.
inline void latent_coefficients(const std::vector<double>& W, const std::vector<double>& H,
                                const std::vector<double>& Q, const std::vector<double>* inner, uint64_t p, uint64_t q,
                                uint64_t A, std::vector<double>& B, std::vector<double>* rotation = nullptr) {
  B.assign(p * q, 0.0);
  if (rotation != nullptr) rotation->assign(p * A, 0.0);
  std::vector<double> K(A);
  for (uint64_t j = 0; j < p; ++j) {
    const double* wj = W.data() + j * A;
    for (uint64_t b = 0; b < A; ++b) {
      double s = 0.0;
      for (uint64_t a = 0; a < A; ++a) s += wj[a] * H[a * A + b];
      K[b] = s;
    }
    if (rotation != nullptr) std::copy(K.begin(), K.end(), rotation->begin() + static_cast<int64_t>(j * A));
    for (uint64_t k = 0; k < q; ++k) {
      const double* qk = Q.data() + k * A;
      double s = 0.0;
      if (inner == nullptr) {
        for (uint64_t a = 0; a < A; ++a) s += qk[a] * K[a];
      } else {
        for (uint64_t a = 0; a < A; ++a) s += ((*inner)[a] * K[a]) * qk[a];
      }
      B[j * q + k] = s;
    }
  }
}

}  // namespace qmx::core
