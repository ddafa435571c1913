// The regression coefficients of the first k components of one fit, for any k, from the
// fit's weights W (p x K), loadings P (p x K) and y loadings Q (q x K), row-major: the
// steps B_k = W_k (P_k^T W_k)^-1 Q_k^T shared by the per-component coefficients and the
// component-count cross-validation. The inversion stays with each caller (their pivot
// rules differ).
#pragma once

#include <cstdint>
#include <vector>

#include "core/simd.hpp"

namespace qmx::core {

// M = P^T W (K x K): M[a][b] = sum over features r of P[r][a] * W[r][b], in feature order.
// Its leading k x k block is exactly P_k^T W_k, so one product serves every k.
void loading_weight_products(const double* P, const double* W, int64_t p, int64_t K, double* M);

// The leading k x k block of the K x K matrix M, as a k x k matrix.
void leading_block(const double* M, int64_t K, int64_t k, double* block);

// From inv = (P_k^T W_k)^-1 (k x k): R = W_k inv (p x k, R[j][c] summed over b < k in
// order), then B[j][m] = (sum over c < k of R[j][c] * Q[m][c]) * y_scale[m] / x_scale[j]
// (p x q). R is scratch of p * k doubles.
void prefix_coefficients(const double* W, const double* Q, const double* x_scale, const double* y_scale, int64_t p,
                         int64_t q, int64_t K, int64_t k, const double* inv, double* R, double* B);
// The same built for a named instruction set (every build gives the same bits).
void prefix_coefficients(const double* W, const double* Q, const double* x_scale, const double* y_scale, int64_t p,
                         int64_t q, int64_t K, int64_t k, const double* inv, double* R, double* B, simd::Isa isa);

}  // namespace qmx::core
