// Savitzky-Golay weights from a well-conditioned least-squares solve, shared by every
// filter that builds them: the Legendre polynomials of the offsets scaled to [-1, 1] span
// the fit, a Householder QR of that basis replaces the normal equations, and the derivative
// is taken in the scaled variable and divided by h^deriv.
#pragma once

#include <cstdint>

#include "core/context.hpp"
#include "virazo/common.h"

namespace qmx::numerics {

// True when the weight routine below serves the degree for this window to 1e-10 relative
// (degree >= 0, window >= 1).
bool savgol_degree_in_reach(int64_t window, int64_t degree) noexcept;

// The work of building a state, counted as window x (degree + 1) x (degree + 113): the weight
// and edge solves grow as window x (degree + 1)^2, and what is done and held per window
// position (bases, copies, edge tables, about 3 (degree + 1) + 4 doubles each, mostly out of
// cache for long windows) as window x (degree + 1) x 112, the weight of that part measured at
// degrees 0 and 1 against the whole state at window 501, degree 111. The budget is the count
// of that state, the highest degree in reach at the longest window of the pipeline, the ZAD
// operators and model recipes, so none of their settings passes it.
inline constexpr int64_t kSavgolWorkBudget = int64_t{501} * 112 * 224;

// True when the degree is in reach and window x (degree + 1) x (degree + 113) is within the
// budget: the test on the parameters alone, made before any work, whatever the derivative and
// edge mode.
bool savgol_parameters_served(int64_t window, int64_t degree) noexcept;

// True when a served state may also compare its two "interp" edge fits on every column, which
// costs about 2 x window^2 x (degree + 2) more units of the same count: whether the state's
// count with the comparison stays within the budget. False when the parameters are not served.
bool savgol_edge_comparison_served(int64_t window, int64_t degree) noexcept;

// 0, or 1 when the parameters are not served, with "<prefix>Savitzky-Golay polynomial degree
// <degree> is too high for accurate weights at window length <window>" or "<prefix>Savitzky-Golay
// window length <window> with polynomial degree <degree> exceeds the work limit of window length
// x (degree + 1) x (degree + 113) <= 12569088".
qmx_status_t check_savgol_degree(core::Context* ctx, const char* prefix, int32_t window, int32_t degree) noexcept;

// The basis of the weight routine, also used to fit polynomials on a whole window: rows
// (P_0(x), .., P_degree(x)) of the Legendre polynomials at x = m / h for the offsets
// m = -h .. h in order (x = 0 when h = 0); B holds window x (degree + 1) doubles.
void savgol_legendre_basis(int64_t window, int32_t degree, double* B) noexcept;
// The deriv-th derivatives with respect to the offset, at `offset`, of that basis:
// D + deriv * (degree + 1) holds d^deriv/dm^deriv P_k(m / h) for k = 0 .. degree, the rows
// before it the lower derivatives. D holds (deriv + 1) x (degree + 1) doubles.
void savgol_legendre_derivatives(int64_t window, int32_t degree, int32_t deriv, double offset, double* D) noexcept;

// w[0 .. window-1], for the offsets m = -h .. h in this order (window odd, h = (window-1)/2):
// the weights with sum_m w_m P(m) = scale * P^(deriv)(0) for every polynomial P of degree
// <= degree, that is scale times the deriv-th derivative at the centre of the least-squares
// polynomial through the window. All zero when deriv > degree. False when memory runs out.
bool savgol_weights(int64_t window, int32_t degree, int32_t deriv, double scale, double* w) noexcept;

// The doubles of work space savgol_weights allocates (deriv <= degree; nothing otherwise).
int64_t savgol_weights_work_doubles(int64_t window, int32_t degree, int32_t deriv) noexcept;

// True when every weight of `kept` is within 1e-12 of `accurate`, relative to the largest
// |accurate|: earlier weights close enough to be kept as they are.
bool savgol_weights_agree(const double* kept, const double* accurate, int64_t window) noexcept;

}  // namespace qmx::numerics
