// The products behind the operator transforms of moment statistics: banded and dense
// operators times a block, the Whittaker solves and the detrend projections, applied to
// the columns of a block (operator on the left) or to its rows (operator on the right).
//
// Every output element is its own sum, taken in the order each function states, from 0.0.
// The kernels only interleave independent sums (lanes across the columns of a block, rows
// packed transposed into blocks), so each build (`isa`) gives the bits of the plain loops.
#pragma once

#include <cstdint>

#include "core/simd.hpp"
#include "zad/banded_operator.hpp"
#include "zad/whittaker_system.hpp"

namespace qmx::core::zad {

// out = A B for B of A.n_features rows and w columns (row strides ldb and ldo): row r of
// out is the sum, over row r's stored entries (c, a) in stored order, of a times row c of B.
void banded_times(const BandedLinearOperator& A, const double* B, int64_t ldb, int64_t w, double* out, int64_t ldo,
                  simd::Isa isa);

// out = B A^T for B of m rows and p = A.n_features columns (row-major, p wide):
// out[i][r] is the sum, over row r's stored entries (c, a) in stored order, of B[i][c] a.
void times_banded_transpose(const double* B, int64_t m, const BandedLinearOperator& A, double* out, simd::Isa isa);

// out = C B for C (m x k) and B (k x w), all row-major: out[i][l] is the sum over j
// ascending of C[i][j] B[j][l].
void dense_times(const double* C, int64_t m, int64_t k, const double* B, int64_t w, double* out, simd::Isa isa);

// Whittaker solves with W's system (p >= 3): out = W^-1 B for B (p x c), column by
// column, and out = B W^-1 for B (r x p), row by row (W is symmetric); out must not
// overlap B. Where W's banded factors suffice, every column or row takes the operations of
// qmx_banded5_solve_into with them; otherwise each gets, bit for bit, the answer of its own
// accurate solve (whittaker_system.hpp), W factorised once for all. The status is the first
// failing solve's, after which the rest of out is unspecified.
qmx_status_t whittaker_solve_columns(WhittakerSystem& system, int64_t p, const double* B, int64_t c, double* out,
                                     simd::Isa isa);
qmx_status_t whittaker_solve_rows(WhittakerSystem& system, const double* B, int64_t r, int64_t p, double* out,
                                  simd::Isa isa);

// Detrend projections with the basis V (p x k) and H = (V^T V)^-1 (k x k):
// columns of B (p x c): S = V^T B, U = H S, out = B - V U;
// rows of B (r x p): for each row b, s = V^T b, u = H^T s, out = b - V u.
// S[i][l] sums over the basis rows ascending, U over i ascending, V U over t ascending.
void apply_detrend_projection_left(const double* B, int64_t p, int64_t c, const double* V, const double* H, int64_t k,
                             double* out, simd::Isa isa);
void apply_detrend_projection_right(const double* B, int64_t r, int64_t p, const double* V, const double* H, int64_t k,
                          double* out, simd::Isa isa);

}  // namespace qmx::core::zad
