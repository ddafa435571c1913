// Dominant singular pairs of the small cross-product matrices the PLS-family fits
// decompose at every component, and the sign rule that makes a pair unique.
#pragma once

#include <cstdint>
#include <vector>

#include "core/context.hpp"
#include "models/model.hpp"
#include "numerics/data_unit.hpp"
#include "virazo/common.h"

namespace qmx::core {

// Negates u and v together when the first largest-magnitude entry of u is negative.
void canonicalize_svd_pair_sign(std::vector<double>& u, std::vector<double>& v);

// The closed form for a single column: u = m / ||m|| (rows entries), v = [1], sign rule
// applied. False, with u and v untouched, when rows is 0 or the squared norm of m is at
// most vanishing.squared.
bool single_column_pair(const double* m, int64_t rows, std::vector<double>& u, std::vector<double>& v,
                        Vanishing vanishing = {});

// Unit eigenvector (`out`, n entries) and eigenvalue of the largest eigenvalue of the
// symmetric n x n row-major matrix M, by classical Jacobi rotations (largest off-diagonal
// pivot first), which stop once the largest off-diagonal magnitude is within h (the caller's
// tol clamped to [1e-14, 1e-12]) of the largest diagonal magnitude, or of `vanished_value`
// where that is larger. An eigenvalue <= `vanished_value` has vanished.
// `label` and `component` only fill messages. 0; 7 when the largest eigenvalue or its
// vector vanish; 8 when the rotation budget max(max_iter, 32 n^2) runs out; 255 when n is
// 0 or M is not n^2 entries.
qmx_status_t largest_symmetric_eigenvector(Context* ctx, const std::vector<double>& M, uint64_t n, int32_t max_iter,
                                           double tol, const char* label, uint64_t component, std::vector<double>& out,
                                           double& value, double vanished_value = kEpsilon);

// Unit left (u, rows entries) and right (v, cols entries) singular vectors of the largest
// singular value of the row-major rows x cols matrix M, from the Gram matrix of its smaller
// side, sign rule applied. A singular value, or the norm of the single column, vanishes at
// `vanishing`, whose square is also the floor of the rotations' stopping scale; the unit of
// M's entries is not needed, since the rotations stop relative to M's own size. The pair the
// rotations leave is judged by its residual as an iteration's pair is (settle_pair_closely,
// against M's rounding `vanishing.norm` and then `unit`, what one rounding of M's sources moves
// it by): kept bit for bit at its fixed point, else the Gram pair's. Where the two largest
// eigenvalues of the Gram matrix are tied within what M carries, no dominant pair exists in the
// data: 8 with the rotations' message, or 7 ("%s covariance vanished") where the largest is
// itself within it; a fit run with a choice within a tied pair (the context's tie_choice)
// takes the chosen eigenvector of the two instead. 0, or the 7 / 8 / 255 of the eigen step and
// of the vanished-vector checks, with the message in ctx.
qmx_status_t dominant_svd_pair(Context* ctx, const std::vector<double>& M, uint64_t rows, uint64_t cols,
                               int32_t max_iter, double tol, uint64_t component, std::vector<double>& u,
                               std::vector<double>& v, Vanishing vanishing = {}, double unit = 0.0);

}  // namespace qmx::core
