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

// The most work one weight or edge solve may take, counted as window x (degree + 1)^2: that
// of the highest degree in reach at window 501, the longest window of the pipeline, the ZAD
// operators and model recipes, so none of their settings passes it.
inline constexpr int64_t kSavgolWorkBudget = int64_t{501} * 112 * 112;

// True when the degree is in reach and window x (degree + 1)^2 is within the budget: the test
// on the parameters alone, made before any work, whatever the derivative.
bool savgol_parameters_served(int64_t window, int64_t degree) noexcept;

// 0, or 1 when the parameters are not served, with "<prefix>Savitzky-Golay polynomial degree
// <degree> is too high for accurate weights at window length <window>" or "<prefix>Savitzky-Golay
// window length <window> with polynomial degree <degree> exceeds the work limit of window length
// x (degree + 1)^2 <= 6284544".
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

// True when every weight of `kept` is within 1e-12 of `accurate`, relative to the largest
// |accurate|: earlier weights close enough to be kept as they are.
bool savgol_weights_agree(const double* kept, const double* accurate, int64_t window) noexcept;

}  // namespace qmx::numerics
