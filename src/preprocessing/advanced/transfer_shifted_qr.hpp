// The shifted least squares of the transfer fits by Householder QR of the design stacked on the
// shift's (or the ridge's) square root: the route of a system whose Gram matrix cannot carry the
// shift (fit_ols). It never squares the design, and refuses only a system that the shift and the
// data together leave within what QR rounds.
#pragma once

#include <cstdint>
#include <vector>

#include "preprocessing/advanced/direct_standardization.hpp"

namespace qmx::pp::advanced {

// Scratch of the QR route, reused across the fits of one call.
struct ShiftedQrWork {
  std::vector<double> stacked, tau, rhs, column_squares;
};

// B (p x q) = Z^T (Z Z^T + delta I)^-1 Y for n rows z_i of p values (row-major Z) and the n x q
// row-major Y: the shifted map of fewer rows than unknowns, from the QR factor of
// [Z^T; sqrt(delta) I]. Raises status 7 where that stacked matrix lies within what QR rounds of
// a singular one (judged by sqrt(delta), then by the factor itself, column by column).
void shifted_rows_by_qr(ShiftedQrWork& work, const double* Z, int64_t n, int64_t p, double delta, const double* Y,
                        int64_t q, std::vector<double>& B);

// B (p x q) = (Z^T Z + diag(roots^2))^-1 Z^T Y for the design Z of the n_rows listed rows of X
// (all rows when `rows` is null) over columns [first_col, first_col + m), followed by `column`
// when fit_intercept (p = m + 1, else m), and Y's same rows: the least squares of
// [Z; diag(roots)] against [Y; 0]. Raises status 7 where that stacked matrix lies within what QR
// rounds of a singular one (judged by the smallest root, then by the factor itself, column by
// column; with every root 0 and `in_practice`, by what the factor rounds in practice).
void solve_design_by_qr(ShiftedQrWork& work, const MatrixIn& X, const MatrixIn& Y, const std::vector<int64_t>* rows,
                        int64_t n_rows, int64_t first_col, int64_t m, bool fit_intercept, double column,
                        const std::vector<double>& roots, std::vector<double>& B, bool in_practice = false);

}  // namespace qmx::pp::advanced
