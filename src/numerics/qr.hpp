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
