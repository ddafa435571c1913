// The k leading singular triplets of a row-major m x n matrix by three cheaper routes:
// the eigen-decomposition of the small Gram matrix (wide or tall input) and a
// deterministic randomized range finder. A is read only; U is m x k, S k (decreasing),
// Vt k x n. Every U column has its first largest-magnitude entry non-negative.
// Status: 1 size outside the route's shape rule (tested first), 2 null pointer,
// 8 inner decomposition did not converge, 9 out of memory.
#pragma once

#include <cstdint>

#include "virazo/common.h"

namespace qmx::numerics {

// Oversampling of the randomized range finder's sketch.
inline constexpr int64_t kSketchOversampling = 8;

// Entry (i, c) of the randomized route's fixed n x l test matrix, in [-1, 1): a SplitMix64
// draw from a seed mixed out of the position, so the matrix needs no generator state.
double sketch_entry(int64_t i, int64_t c) noexcept;

// out (n x l, zero-filled by the caller) += A^T (A is rows x n) * Q (rows x l): each entry
// summed over the rows of A in order. The three arrays must not overlap.
void multiply_transposed_into(const double* __restrict A, int64_t rows, int64_t n, const double* __restrict Q,
                              int64_t l, double* __restrict out) noexcept;

}  // namespace qmx::numerics

// Wide or square input (1 <= m <= n), 1 <= k <= m, through the m x m Gram matrix A*A^T.
qmx_status_t qmx_svd_truncated_dual_wide(const double* A, int64_t m, int64_t n, int64_t k, double* U, double* S,
                                         double* Vt) noexcept;

// Tall or square input (m >= n >= 1), 1 <= k <= n, through the n x n Gram matrix A^T*A.
qmx_status_t qmx_svd_truncated_tall_gram(const double* A, int64_t m, int64_t n, int64_t k, double* U, double* S,
                                         double* Vt) noexcept;

// Any shape, 1 <= k <= min(m, n): a sketch of k + 8 columns (capped by min(m, n)), two
// power iterations, then the compact SVD of the projected matrix. Deterministic.
qmx_status_t qmx_svd_truncated_randomized(const double* A, int64_t m, int64_t n, int64_t k, double* U, double* S,
                                          double* Vt) noexcept;
