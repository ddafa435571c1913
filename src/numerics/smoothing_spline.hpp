// Smoothing splines of degree k with automatic knot placement (Dierckx's curfit with its
// core fpcurf) and the evaluation of a spline in B-spline form (splev). Plain kernels:
// 32-bit counts, no allocation (all working storage is the caller's), no messages.
#pragma once

#include <cstdint>

// Result codes of qmx_fitpack_curfit.
namespace qmx::numerics {
inline constexpr int kCurfitOk = 0;              // |fp - s| < 0.001 s
inline constexpr int kCurfitInterpolating = -1;  // n = m + k + 1
inline constexpr int kCurfitPolynomial = -2;     // n = 2k + 2 and fp <= s
inline constexpr int kCurfitNestReached = 1;     // no more room for knots while fp > s
inline constexpr int kCurfitIrregular = 2;       // f(p) did not behave as theory requires
inline constexpr int kCurfitMaxIterations = 3;   // 20 smoothing steps without convergence
}  // namespace qmx::numerics

// Fits a smoothing spline of degree k to (x_i, y_i) with weights w_i so that
// sum (w_i (y_i - s(x_i)))^2 comes close to s. On return *n and t (nest values) hold the
// knots, c (nest values) the n - k - 1 coefficients, *fp the weighted residual sum.
// iopt = 0 starts from the least-squares polynomial; any other iopt resumes from the knots
// of the previous call when that call's polynomial residual exceeded s (wrk, iwrk, *n and t
// must then be unchanged since that call). wrk holds m (k+1) + nest (3k+7) doubles, iwrk
// nest integers. Arguments are not checked: the caller guarantees 1 <= k <= 5, m > k,
// nest >= 2k + 2, x non-decreasing within [xb, xe], w_i > 0, s >= 0 and the array sizes.
int qmx_fitpack_curfit(int32_t iopt, int32_t m, const double* x, const double* y, const double* w, double xb,
                       double xe, int32_t k, double s, int32_t nest, int32_t* n, double* t, double* c,
                       double* fp, double* wrk, int32_t* iwrk) noexcept;

// y[i] = the spline (knots t[0 .. n-1], coefficients c, degree k) at x[i] for i < m; points
// outside [t_k, t_{n-k-1}] continue the end polynomials. Nothing for m < 1.
void qmx_fitpack_splev(const double* t, int32_t n, const double* c, int32_t k, const double* x, double* y,
                       int32_t m) noexcept;

namespace qmx::numerics {

// The k+1 non-zero B-splines of degree k at x, t_l <= x < t_{l+1} with l counted from 1,
// into h[0 .. k] (h holds at least 20 values); a term over coincident knots contributes 0.
void fpbspl(const double* t, int32_t k, int32_t l, double* h, double x) noexcept;

// Solves a c = z for the n x n upper-triangular a of bandwidth k, stored column-major with
// leading dimension nest (a(i, 1) the diagonal). z and c may be the same array.
void fpback(const double* a, const double* z, int32_t n, int32_t k, double* c, int32_t nest) noexcept;

}  // namespace qmx::numerics
