// Symmetric pentadiagonal systems: the second-difference penalty in band form, an LDL^T
// factorisation and its solve (caller buffers or an owned record), and the relative change
// test of reweighting iterations. Plain kernels: status codes, no messages.
//
// Bands of an n x n matrix A: main[i] = A[i][i], off1[i] = A[i][i+1], off2[i] = A[i][i+2].
// The factorisation holds the pivots d (n) and L's two sub-diagonals interleaved in
// lower (2n): lower[2i] = L[i+1][i], lower[2i+1] = L[i+2][i]; L has a unit diagonal.
#pragma once

#include <cstdint>

#include "core/simd.hpp"
#include "virazo/common.h"

// Owned factorisation; empty when n is 0 and both arrays are null.
typedef struct qmx_banded5_t {
  int64_t n;
  double* lower;  // 2n values, from the C allocator
  double* d;      // n values, from the C allocator
} qmx_banded5_t;

// Writes lambda * D2^T D2 (D2 the (n-2) x n second-difference matrix) into the bands; every
// band gets n values, zeros beyond its own length. Nothing for n <= 0; all zeros for n < 3.
void qmx_second_diff_penalty_pent5(int64_t n, double* main, double* off1, double* off2, double lambda) noexcept;

// LDL^T of the banded matrix into lower (2n) and d (n). 2 null pointer, 1 n < 1, 7 a pivot
// exactly 0 (the buffers then hold the partial factorisation), else 0. No allocation.
qmx_status_t qmx_banded5_factor_into(double* lower, double* d, const double* main, const double* off1,
                                     const double* off2, int64_t n) noexcept;

// Solves A x = rhs with the factorisation; rhs and x may be the same array.
// 2 null pointer, 1 n < 1, else 0.
qmx_status_t qmx_banded5_solve_into(const double* lower, const double* d, int64_t n, const double* rhs,
                                    double* x) noexcept;

// Solves A x = b in place for `cols` right-hand sides b, the columns of the n x cols
// row-major block B. Every column takes exactly the operations of qmx_banded5_solve_into,
// so it gets the same bits; the columns are solved side by side, a vector of lanes at a
// time (`isa` names the build). The block should be narrow (a few dozen columns) so that
// it stays in cache. 2 null pointer (B may be null without columns), 1 n < 1 or cols < 0,
// else 0.
qmx_status_t qmx_banded5_solve_columns_in_place(const double* lower, const double* d, int64_t n, double* B,
                                                int64_t cols,
                                                qmx::simd::Isa isa = qmx::simd::native_isa()) noexcept;

// Factorises into a freshly allocated record (set empty first). 2 null pointer, 1 n < 1,
// 9 out of memory, 7 zero pivot (record left empty), else 0.
qmx_status_t qmx_banded5_factor(const double* main, const double* off1, const double* off2, int64_t n,
                                qmx_banded5_t* out) noexcept;

// Solves with an owned record. 2 null pointer, 1 an empty or incomplete record, else 0.
qmx_status_t qmx_banded5_solve(const qmx_banded5_t* fact, const double* rhs, double* x) noexcept;

// Releases the record's arrays and sets it empty; null is ignored.
void qmx_banded5_free(qmx_banded5_t* fact) noexcept;

// ||candidate - reference||_2 / max(||reference||_2, DBL_MIN); 0 for n < 1.
double qmx_relative_l2_diff(const double* reference, const double* candidate, int64_t n) noexcept;
