// Householder QR least-squares toolkit on row-major tall matrices: factorise in place,
// apply Q^T to a right-hand side, back-substitute with R. Plain kernels: raw pointers,
// status codes, no messages, no allocation.
#pragma once

#include <cstdint>

#include "core/simd.hpp"
#include "virazo/common.h"

// Factorises the m x n row-major A (m >= n >= 1) in place: R on and above the diagonal,
// the Householder vector of step i below the diagonal of column i (implicit leading 1),
// the scalars in tau (n values; 0 marks an identity step). 2 null pointer, 1 bad size.
// Built for the widest instruction set the processor runs; the second form names the build
// (every build gives the same bits).
qmx_status_t qmx_householder_qr(double* A, int64_t m, int64_t n, double* tau) noexcept;
qmx_status_t qmx_householder_qr(double* A, int64_t m, int64_t n, double* tau, qmx::simd::Isa isa) noexcept;

// Overwrites the m-vector b with Q^T b, Q given by the factorisation (A, tau).
// 2 null pointer, 1 bad size.
qmx_status_t qmx_apply_qt(const double* A, int64_t m, int64_t n, const double* tau, double* b) noexcept;

// Solves R x = rhs[0 .. n-1] with the upper triangle of the factorised A; x may be rhs.
// 2 null pointer, 1 bad size, 7 when a diagonal element is at most n * 2^-52 * max|R_ii|
// (the entries of x above it stay written).
qmx_status_t qmx_back_solve_R(const double* A, int64_t m, int64_t n, const double* rhs, double* x) noexcept;

// Doubles of scratch that qmx_householder_qr_ridge needs for an n x p X (n, p >= 1).
int64_t qmx_householder_qr_ridge_work(int64_t n, int64_t p) noexcept;

// Writes the (n + p) x p row-major ridge system A = [X; root I] (X n x p row-major) and
// factorises it: A and tau end bit for bit as qmx_householder_qr leaves them on that A, by
// cache-sized blocks of columns and without the work on the penalty rows that only adds zeros.
// `work` holds qmx_householder_qr_ridge_work(n, p) doubles. 2 null pointer, 1 n < 1 or p < 1.
qmx_status_t qmx_householder_qr_ridge(const double* X, int64_t n, int64_t p, double root, double* A, double* tau,
                                      double* work, qmx::simd::Isa isa = qmx::simd::native_isa()) noexcept;

// The last `count` of the pivoted columns of qmx_householder_qr_pivoted, known to lie in the
// span of the others and at most `picks` more directions: each is taken only where no other
// column is left, at most `picks` of them, and only where what is left of it exceeds, besides
// the level, rounding[t] (t counted from the first of them; null: none), the rounding its own
// values carry.
namespace qmx::numerics {
struct PivotLater {
  int64_t count = 0;
  int64_t picks = 0;
  const double* rounding = nullptr;
};
}  // namespace qmx::numerics

// Doubles of scratch that qmx_householder_qr_pivoted needs for `candidates` pivoted columns.
int64_t qmx_householder_qr_pivoted_work(int64_t candidates) noexcept;

// Householder QR with column pivoting of the m x width column-major A (column j at A + j ld),
// for rank decisions in the columns' own units. Only the first `candidates` columns are
// pivoted: each step takes the one whose remaining part (after every earlier reflector, below
// the rows already factorised) is the largest share of its own norm, among those whose
// remaining part exceeds `level` times that norm (and the later ones' rounding, as `later`
// says); the factorisation stops at the rank r where none does (or at min(m, candidates)). The
// columns after the candidates (right-hand sides) meet every reflector and are never pivoted.
// On return rows 0 .. r-1 hold R (the candidates permuted: perm[k] is the original index of the
// column now at k, for every k < candidates), column k below the diagonal the vector of
// reflector k (implicit leading 1) and tau[k] its scalar (r values; 0 for an identity step);
// rows r .. m-1 hold what the reflectors left of the columns. Returns r. Each column's norm is
// summed in the power of two nearest its largest value: A times 2^k, or a column alone times
// 2^k, gives the same choices and the factor scaled bit for bit, in every build. `work` holds
// qmx_householder_qr_pivoted_work(candidates) doubles.
int64_t qmx_householder_qr_pivoted(double* A, int64_t m, int64_t width, int64_t ld, int64_t candidates, double level,
                                   const qmx::numerics::PivotLater& later, int64_t* perm, double* tau,
                                   double* work) noexcept;

// Columns [from, to) of the column-major A (column j at A + j ld), rows 0 .. r-1, become R^-1 of
// themselves, R their r x r upper triangle (non-zero diagonal). After qmx_householder_qr_pivoted
// of rank r, with the right-hand sides beyond the p candidates: R11^-1 [R12 C], the candidates
// left out in terms of those taken, and the basic solution.
void qmx_back_substitute(double* A, int64_t ld, int64_t r, int64_t from, int64_t to) noexcept;

// Doubles of scratch that qmx_least_norm needs.
int64_t qmx_least_norm_work(int64_t p, int64_t q, int64_t e) noexcept;

// x (p x q column-major) less its least-squares fit on the e columns of N (p x e column-major,
// independent): of the solutions x + N Y of a system whose null directions are N's columns, the
// one of least norm. By Householder QR of [N x] with N's columns pivoted; `work` holds
// qmx_least_norm_work(p, q, e) doubles and `order` e indices.
void qmx_least_norm(double* x, int64_t p, int64_t q, const double* N, int64_t e, double* work, int64_t* order) noexcept;
