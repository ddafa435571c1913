// Thin singular value decomposition by one-sided Jacobi rotations, the sign rule every
// SVD route applies to its singular vectors, and the modified Gram-Schmidt column
// orthonormaliser. Plain kernels: row-major doubles, status codes, no messages.
#pragma once

#include <cstdint>

#include "virazo/common.h"

namespace qmx::numerics {

// Index of the first entry of largest magnitude among x[0], x[stride], ...; 0 when all
// entries are zero (or NaN), so such a vector is never flipped.
int64_t first_abs_max_index(const double* x, int64_t count, int64_t stride) noexcept;

// Makes the first largest-magnitude entry of every U column (m x k, row-major) non-negative,
// negating the matching row of Vt (k x n) along.
void canonicalize_u_signs(double* U, int64_t m, int64_t k, double* Vt, int64_t n) noexcept;

// The Jacobi core for m >= n >= 1: U m x n, S n, Vt n x n; A is overwritten with A*V
// (columns unsorted). 0, 8 (no convergence in 60 sweeps) or 9.
qmx_status_t svd_compact_tall(double* A, int64_t m, int64_t n, double* U, double* S, double* Vt) noexcept;

// Modified Gram-Schmidt on the cols columns of a row-major rows x cols array, in place;
// a column left without a usable norm becomes zero.
void orthonormalize_columns(double* Q, int64_t rows, int64_t cols) noexcept;

}  // namespace qmx::numerics

// Thin SVD of a row-major m x n matrix: U m x k, S k (decreasing, stable), Vt k x n with
// k = min(m, n). A tall or square A is overwritten; a wide A is left unchanged.
// 1 bad size (tested first), 2 null pointer, 8 no convergence, 9 out of memory.
qmx_status_t qmx_svd_compact(double* A, int64_t m, int64_t n, double* U, double* S, double* Vt) noexcept;
