// Cubic interpolating splines through points with strictly increasing x.
//
// Not-a-knot family: a B-spline built by collocation, evaluated by de Boor's algorithm
// (which serves any B-spline of degree 0 to 7). For n points the knots t hold x_0 four
// times, x_2 .. x_{n-3}, then x_{n-1} four times (n + 4 values); the coefficients c hold
// the n B-spline coefficients followed by four zeros.
//
// Natural family: the build stores the data themselves (knots: x_0 three times, x_0 ..
// x_{n-1}, x_{n-1} three times, so knots[3 + i] = x_i; coeffs: y_0 .. y_{n-1}, 0, 0), and
// the evaluators solve for the natural spline's second derivatives on every call.
#pragma once

#include <cstdint>

namespace qmx::numerics {

// Result codes of the two builders.
inline constexpr int kBsplineOk = 0;
inline constexpr int kBsplineNullPointer = 1;
inline constexpr int kBsplineTooFewPoints = 2;
inline constexpr int kBsplineNotIncreasing = 3;
inline constexpr int kBsplineOutOfMemory = 4;
inline constexpr int kBsplineSingular = 5;

}  // namespace qmx::numerics

// Builds the not-a-knot cubic through (x_i, y_i), n >= 4; t and c hold n + 4 doubles each.
// 1 null pointer, 2 n < 4, 3 x not strictly increasing, 4 out of memory, 5 singular
// collocation system (t is written even then), 0 success.
int qmx_bspline_build_not_a_knot_cubic(const double* x, const double* y, int32_t n, double* t,
                                       double* c) noexcept;

// Value at x of the degree-k B-spline with knots t (n + k + 1) and coefficients c (n).
// 0 when t or c is null, k >= n or k is outside 0 .. 7, and when extrapolate is 0 and x
// lies outside [t_k, t_n]; with extrapolation the end polynomials continue.
double qmx_bspline_deboor_eval(const double* t, const double* c, int32_t n, int32_t k, int extrapolate,
                               double x) noexcept;

// out[i] = qmx_bspline_deboor_eval(..., xs[i]) for i < count; nothing when a pointer is null.
void qmx_bspline_deboor_eval_array(const double* t, const double* c, int32_t n, int32_t k, const double* xs,
                                   int32_t count, int extrapolate, double* out) noexcept;

// Stores the natural representation (knots n + 6, coeffs n + 2). 1 null pointer, 2 n < 4,
// 3 x not strictly increasing, 0 success.
int qmx_bspline_build_natural(const double* x, const double* y, int32_t n, double* knots,
                              double* coeffs) noexcept;

// Natural spline at x. 0 when a pointer is null, n <= 3, scratch cannot be allocated or
// the second-derivative solve fails; outside [x_0, x_{n-1}] 0 when clamp is 0, else the
// end value.
double qmx_bspline_eval(const double* knots, const double* coeffs, int32_t n, int clamp, double x) noexcept;

// Natural spline at xs[0 .. count-1], second derivatives solved once. Nothing written when
// a pointer is null, n <= 1, count <= 0 or scratch cannot be allocated; all zeros when
// n < 4 or the solve fails; an out-of-range point gives 0 unless clamp is set.
void qmx_bspline_eval_array(const double* knots, const double* coeffs, int32_t n, const double* xs,
                            int32_t count, int clamp, double* out) noexcept;

namespace qmx::numerics {

// Second derivatives M (n values, M_0 = M_{n-1} = 0) of the natural cubic spline through
// (x_i, y_i), n >= 4, by the tridiagonal sweep; gamma and rho are n-value scratch.
// False when a sweep denominator is exactly 0.
bool solve_natural_M(const double* x, const double* y, int32_t n, double* M, double* gamma,
                     double* rho) noexcept;

}  // namespace qmx::numerics
